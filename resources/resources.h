#pragma once

// The maker's web address: the splash link, and upper-cased in the main window's caption.
inline constexpr char kMakerUrl[] = "www.orvalen.com";

// Registers the images (":/splash.png", ":/kv37.png") of this static library; safe to call again.
void initKv37Resources();

#include <QFont>
#include <QRect>

// SimSun (宋体), the program's face, or an installed CJK face where it is missing.
QFont simSunFont(double points, bool bold = false);

// Window layouts are given in twips: 15 to a logical pixel at 96 dpi (Qt scales
// logical pixels for high-DPI screens).
constexpr int twipsToPixels(int twips)
{
    return twips / 15;
}

inline QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width), twipsToPixels(height));
}
