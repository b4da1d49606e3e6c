#include "resources.h"

#include <QtGlobal>

void initKv37Resources()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    Q_INIT_RESOURCE(resources);
}
