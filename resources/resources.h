#pragma once

// The maker's web address: the splash link, and upper-cased in the main window's caption.
inline constexpr char kMakerUrl[] = "www.orvalen.com";

// Registers the images (":/splash.png", ":/kv37.png") of this static library; safe to call again.
void initKv37Resources();
