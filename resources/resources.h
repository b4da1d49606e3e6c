#pragma once

// The maker's web address: the splash link, and upper-cased in the main window's caption.
inline constexpr char kMakerUrl[] = "www.orvalen.com";

// Registers the images (":/splash.png", ":/kv37.png") of this static library; safe to call again.
void initKv37Resources();

#include <QFont>

// SimSun (宋体), the program's face, or an installed CJK face where it is missing.
QFont simSunFont(double points, bool bold = false);
