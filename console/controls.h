#pragma once

// The main window's controls as data: one row per control, positions in
// twips as the form designer gave them (15 twips = 1 pixel at 96 dpi).

enum class ControlKind { Label, Frame, Button, Edit, List, EditableList, Monitor };

enum class FontSize { Window, Pt9, Pt10_5, Title };

struct ControlRow {
    const char *name;
    ControlKind kind;
    const char *text;
    int left, top, width, height;  // twips, relative to the window or the frame
    const char *frame;              // enclosing frame, nullptr for the window
    FontSize font;
    const char *toolTip;
    const char *items;              // list items separated by '|'
    bool centred;
    bool hidden;                    // exists but is never shown
};

extern const ControlRow kControls[];
extern const int kControlCount;

// Controls that take the focus, in tab order.
extern const char *const kTabOrder[];
extern const int kTabOrderCount;
