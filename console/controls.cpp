/*
 * Describes a window as constant data: the place, text, font and choices of its controls in one
 * table, and the order in which the keyboard moves through them in another. Control names are the
 * key to everything: frames are named by the controls inside them, the tab order lists names, and
 * the command code reads and fills boxes and lists by the same names. Renaming a control therefore
 * means changing each of those places, and the compiler will not notice one left out. Positions
 * are in twips, 1440 to the inch, and count from the frame's corner when a row names a frame.
 */
#include "controls.h"

#include <QtGlobal>

namespace {
// These short names keep each table row narrow enough to read in columns. A label is plain text
// that no command reads or writes, so the two label rows are absent from kTabOrder.
constexpr ControlKind Label = ControlKind::Label;
// A frame's row stands before the rows that name it, and that order should be kept for code that
// builds the window in one pass. Frames themselves name no frame, so nesting is one level deep.
// Moving a frame moves its contents: "DACch" at left 1320 inside "Frame21" at 3600 lies at 4920 in
// the window.
constexpr ControlKind Frame = ControlKind::Frame;
// A button whose name has a row in kCommandRows sends or clears what that row says. The others,
// such as "Command1", "Command23" and those beginning with "cmd", have no row there. The caption
// of a command button is written in both tables, so a change to one should be made to the other.
constexpr ControlKind Button = ControlKind::Button;
// The text column is what the box holds at the start. It can matter to a command before anyone
// types: "Slaveaddr" starts as "0", and requestText takes the station address from it for each
// request.
constexpr ControlKind Edit = ControlKind::Edit;
// The choices are one string with "|" between them, and their order matters. Commands send the
// position and not the words, so in "usart_PS" ODD is sent as 1 and EVEN as 2. Sorting the choices
// or inserting one in the middle would change what is sent and how replies are shown. "ComboPort"
// has no choices in its row.
constexpr ControlKind List = ControlKind::List;
// Used where the box first shows a request to choose, which is not one of the choices. The order
// of the choices is bound as in a plain list: "DAC_MODE" sends its position as it is, so 4~20MA is
// 1, while the positions of "sensor_type" are turned into codes by kSensorTypes, which must be
// changed along with them.
constexpr ControlKind EditableList = ControlKind::EditableList;
// Used by "txtMonitor" alone. It starts at 6000 and spans 6735 from left 120, so it ends at 6855,
// inside the window's 7140.
constexpr ControlKind Monitor = ControlKind::Monitor;
// All the edit boxes use this size, and so do many of the buttons beside them.
constexpr FontSize W = FontSize::Window;
// Nine points, for the port controls, the monitor box and buttons with longer captions in little
// room, such as "Command28".
constexpr FontSize F9 = FontSize::Pt9;
// Stands for 10.5 points, although the short name reads like ten.
constexpr FontSize F10 = FontSize::Pt10_5;
// Used by the heading "Label5" alone, whose box is 615 high to hold it and ends at 6900, just
// inside the window.
constexpr FontSize Title = FontSize::Title;

// Shared by "CH1" and "CH2". The macro only marks the text, so the array holds the source text,
// and a translation has to be looked up under the context "Controls" when the tip is shown.
const char kTempTip[] = QT_TRANSLATE_NOOP("Controls", "传感器探测到的温度");
// Shared by "just1" and the hidden "just2". Both are sent in tenths, so the range is -128 to 127
// in the request, which is what a signed byte holds; -12.8 travels as FF 80. The limit check in
// toWord is that of a whole 16-bit word and is wider than this range.
const char kOffsetTip[] = QT_TRANSLATE_NOOP("Controls", "设置范围为(-12.8~12.7)");
// Digits alone, so there is nothing to mark for translation. The bounds are those of a signed
// 16-bit word divided by ten, as scaledText shows it: 80 00 reads -3276.8 and 7F FF reads 3276.7.
const char kLimitTip[] = "-3276.8~3276.7";
} // namespace

// Hidden controls sit beyond the window's right edge (7140 twips).
const ControlRow kControls[] = {
    // name           kind          text             left  top   width height frame      font   tool tip
    {"Label5",        Label,        QT_TRANSLATE_NOOP("Controls", "KV37 调试软件"),  1680, 120,  5220, 615,  nullptr,   Title, nullptr, nullptr, true, false},
    {"Frame1",        Frame,        QT_TRANSLATE_NOOP("Controls", "通迅口"),         120,  120,  1410, 1095, nullptr,   F9,    nullptr, nullptr, false, false},
    {"ComboPort",     List,         "",              120,  240,  1215, 300,  "Frame1",  F9,    nullptr, nullptr, false, false},
    {"cmdClosePort",  Button,       QT_TRANSLATE_NOOP("Controls", "关闭"),           120,  600,  555,  345,  "Frame1",  F9,    nullptr, nullptr, false, false},
    {"cmdOpenPort",   Button,       QT_TRANSLATE_NOOP("Controls", "打开"),           720,  600,  585,  345,  "Frame1",  F9,    nullptr, nullptr, false, false},
    {"Command1",      Button,       QT_TRANSLATE_NOOP("Controls", "自动查找"),        4080, 225,  1455, 735,  "Frame1",  W,     QT_TRANSLATE_NOOP("Controls", "请先关闭串口"), nullptr, false, false},
    {"Command16",     Button,       QT_TRANSLATE_NOOP("Controls", "进入调试模式"),     3840, 840,  1335, 495,  nullptr,   F9,
     QT_TRANSLATE_NOOP("Controls", "在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1"), nullptr, false, false},
    {"Command38",     Button,       QT_TRANSLATE_NOOP("Controls", "退出调试模式"),     5520, 840,  1335, 495,  nullptr,   F9,    nullptr, nullptr, false, false},
    {"Frame3",        Frame,        QT_TRANSLATE_NOOP("Controls", "实时温度(℃)"),     150,  1440, 3135, 1755, nullptr,   F10,   nullptr, nullptr, false, false},
    {"CH1",           Edit,         "",              105,  315,  1695, 375,  "Frame3",  W,     kTempTip, nullptr, true, false},
    {"Command8",      Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2025, 315,  855,  375,  "Frame3",  W,     nullptr, nullptr, false, false},
    {"CH2",           Edit,         "",              90,   765,  1695, 375,  "Frame3",  W,     kTempTip, nullptr, true, false},
    {"Command9",      Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2010, 765,  855,  375,  "Frame3",  W,     nullptr, nullptr, false, false},
    {"Command12",     Button,       QT_TRANSLATE_NOOP("Controls", "读取所有"),        675,  1260, 1665, 375,  "Frame3",  F10,   nullptr, nullptr, false, false},
    {"Frame2",        Frame,        QT_TRANSLATE_NOOP("Controls", "偏移值设置"),      120,  3360, 3135, 915,  nullptr,   F10,   "(-12.8-12.7)", nullptr, false, false},
    {"Command24",     Button,       QT_TRANSLATE_NOOP("Controls", "Reset"),         2280, 0,    780,  330,  "Frame2",  F9,    nullptr, nullptr, false, false},
    {"Command3",      Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           120,  360,  855,  375,  "Frame2",  W,     nullptr, nullptr, false, false},
    {"just1",         Edit,         "0",             1080, 360,  975,  375,  "Frame2",  W,     kOffsetTip, nullptr, true, false},
    {"Command2",      Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2160, 360,  855,  375,  "Frame2",  W,     nullptr, nullptr, false, false},
    {"Frame4",        Frame,        QT_TRANSLATE_NOOP("Controls", "传感器类型设置"),   120,  4440, 3135, 900,  nullptr,   F10,   "(-12.8-12.7)", nullptr, false, false},
    {"Command26",     Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           135,  360,  735,  375,  "Frame4",  W,     nullptr, nullptr, false, false},
    {"sensor_type",   EditableList, QT_TRANSLATE_NOOP("Controls", "请选择"),          990,  360,  1095, 330,  "Frame4",  F10,   QT_TRANSLATE_NOOP("Controls", "根据不同模块选择类型"),
     "PT100|PT1000|K|J|R|S|T|E|B|N|RES", false, false},
    {"Command27",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2160, 360,  750,  375,  "Frame4",  W,     nullptr, nullptr, false, false},
    {"Frame21",       Frame,        QT_TRANSLATE_NOOP("Controls", "模拟量输出设置"),   3600, 1440, 3375, 3255, nullptr,   F10,   nullptr, nullptr, false, false},
    {"Label1",        Label,        QT_TRANSLATE_NOOP("Controls", "通道选择"),        240,  360,  1095, 255,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"DACch",         List,         "",              1320, 360,  1215, 330,  "Frame21", F10,   nullptr, "CH1|CH2", false, false},
    {"Command51",     Button,       QT_TRANSLATE_NOOP("Controls", "DAC上限设置"),     120,  840,  1335, 375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"ADCOUT1_H",     Edit,         "",              1560, 840,  855,  375,  "Frame21", W,     kLimitTip, nullptr, true, false},
    {"Command50",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2520, 840,  735,  375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"Command53",     Button,       QT_TRANSLATE_NOOP("Controls", "DAC下限设置"),     120,  1320, 1335, 375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"ADCOUT1_L",     Edit,         "",              1560, 1320, 855,  375,  "Frame21", W,     kLimitTip, nullptr, true, false},
    {"Command52",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2520, 1320, 735,  375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"Command17",     Button,       QT_TRANSLATE_NOOP("Controls", "DAC输出值设置"),    120,  1800, 1815, 375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"DACOUTDATA",    Edit,         "",              2040, 1800, 1215, 375,  "Frame21", W,     "0~4000", nullptr, true, false},
    {"Command41",     Button,       QT_TRANSLATE_NOOP("Controls", "设置输出模式"),     120,  2280, 1335, 375,  "Frame21", F9,    nullptr, nullptr, false, false},
    {"DAC_MODE",      EditableList, QT_TRANSLATE_NOOP("Controls", "请选择"),          1560, 2280, 975,  330,  "Frame21", F10,   nullptr, "0~20MA|4~20MA", false, false},
    {"Command40",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2640, 2280, 630,  375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"Command28",     Button,       QT_TRANSLATE_NOOP("Controls", "DAC满量程修正"),    120,  2760, 1335, 375,  "Frame21", F9,    nullptr, nullptr, false, false},
    {"DAC_FULL",      Edit,         "",              1560, 2760, 855,  375,  "Frame21", W,     kLimitTip, nullptr, true, false},
    {"Command18",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2520, 2760, 735,  375,  "Frame21", F10,   nullptr, nullptr, false, false},
    {"Frame6",        Frame,        QT_TRANSLATE_NOOP("Controls", "模块温度"),        3600, 4800, 3135, 855,  nullptr,   F10,   nullptr, nullptr, false, false},
    {"NtcTemp",       Edit,         "0",             240,  360,  1695, 375,  "Frame6",  W,     QT_TRANSLATE_NOOP("Controls", "模块内部自身的温度，也是热电偶冷端温度"), nullptr, true, false},
    {"Command25",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2160, 360,  855,  375,  "Frame6",  W,     nullptr, nullptr, false, false},
    // Raised to end where the monitor box begins, which covered its lower edge.
    {"Command23",     Button,       QT_TRANSLATE_NOOP("Controls", "CLR"),           5640, 5670, 825,  330,  nullptr,   W,     nullptr, nullptr, false, false},
    {"txtMonitor",    Monitor,      "",              120,  6000, 6735, 1605, nullptr,   F9,    nullptr, nullptr, false, false},
    // Opens the monitoring window; in the free band left of "CLR".
    {"cmdMonitor",    Button,       QT_TRANSLATE_NOOP("Controls", "连续监测"),        4320, 5685, 1200, 300,  nullptr,   F9,    QT_TRANSLATE_NOOP("Controls", "连续读取温度、曲线和记录 (F2)"), nullptr, false, false},
    // Opens the bus view; in the free band below the sensor type frame, left of "连续监测".
    {"cmdBus",        Button,       QT_TRANSLATE_NOOP("Controls", "多模块监测"),      2880, 5685, 1335, 300,  nullptr,   F9,    QT_TRANSLATE_NOOP("Controls", "同时监测一条总线上的所有模块 (F4)"), nullptr, false, false},
    // Opens the calibration window; in the same band, left of "多模块监测".
    {"cmdCalib",      Button,       QT_TRANSLATE_NOOP("Controls", "校准与检验"),      1440, 5685, 1335, 300,  nullptr,   F9,    QT_TRANSLATE_NOOP("Controls", "对照参考温度检验和调整多个模块，生成证书 (F5)"), nullptr, false, false},
    // Opens the line doctor; in the free band between the port frame and "进入调试模式", on its row.
    {"cmdDoctor",     Button,       QT_TRANSLATE_NOOP("Controls", "通讯诊断"),        2025, 840,  1335, 495,  nullptr,   F9,    QT_TRANSLATE_NOOP("Controls", "查找模块不应答的原因，恢复通讯参数 (F3)"), nullptr, false, false},

    // Hidden controls.
    {"Command13",     Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           7500, 120,  855,  375,  nullptr,   W,     nullptr, nullptr, false, true},
    {"just2",         Edit,         "0",             8460, 120,  975,  375,  nullptr,   W,     kOffsetTip, nullptr, true, true},
    {"Command14",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           9540, 120,  855,  375,  nullptr,   W,     nullptr, nullptr, false, true},
    {"Command19",     Button,       QT_TRANSLATE_NOOP("Controls", "设置所有"),        7500, 600,  1335, 375,  nullptr,   F10,   nullptr, nullptr, false, true},
    {"Command22",     Button,       QT_TRANSLATE_NOOP("Controls", "读取所有"),        8940, 600,  1335, 375,  nullptr,   F10,   nullptr, nullptr, false, true},
    {"Frame8",        Frame,        "ID",            7500, 1080, 3135, 855,  nullptr,   W,     nullptr, nullptr, false, true},
    {"random_ID",     Edit,         "",              120,  360,  1695, 375,  "Frame8",  W,     QT_TRANSLATE_NOOP("Controls", "硬件随机编号"), nullptr, true, true},
    {"Command36",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2160, 360,  855,  375,  "Frame8",  W,     nullptr, nullptr, false, true},
    {"Frame15",       Frame,        QT_TRANSLATE_NOOP("Controls", "地址"),           7500, 2040, 3135, 855,  nullptr,   W,     nullptr, nullptr, false, true},
    {"Slaveaddr",     Edit,         "0",             120,  360,  1695, 375,  "Frame15", W,     QT_TRANSLATE_NOOP("Controls", "需要配置的设备的站地址"), nullptr, true, true},
    {"Frame23",       Frame,        QT_TRANSLATE_NOOP("Controls", "校验"),           7500, 3000, 3135, 855,  nullptr,   W,     nullptr, nullptr, false, true},
    {"usart_PS",      List,         "",              120,  360,  1095, 330,  "Frame23", W,     nullptr, "NONE|ODD|EVEN", false, true},
    {"Command55",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           1320, 360,  735,  375,  "Frame23", W,     nullptr, nullptr, false, true},
    {"Command60",     Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           2160, 360,  735,  375,  "Frame23", W,     nullptr, nullptr, false, true},
    {"Frame24",       Frame,        QT_TRANSLATE_NOOP("Controls", "停止位"),          7500, 3960, 3135, 855,  nullptr,   W,     nullptr, nullptr, false, true},
    {"usart_stop",    List,         "",              120,  360,  1095, 330,  "Frame24", W,     QT_TRANSLATE_NOOP("Controls", "PC端不支持1.5，可使用2.0停止位测试"),
     "1.0|1.5|2.0", false, true},
    {"Command64",     Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           1320, 360,  735,  375,  "Frame24", W,     nullptr, nullptr, false, true},
    {"Command65",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           2160, 360,  735,  375,  "Frame24", W,     nullptr, nullptr, false, true},
    {"Frame7",        Frame,        QT_TRANSLATE_NOOP("Controls", "波特率"),          7500, 4920, 3135, 855,  nullptr,   W,     nullptr, nullptr, false, true},
    {"bt",            List,         "",              120,  360,  1095, 330,  "Frame7",  W,     QT_TRANSLATE_NOOP("Controls", "PC端不支持43000"),
     "300|600|1200|2400|4800|9600|19200|38400|43000|56000|57600|115200", false, true},
    {"Command7",      Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           1320, 360,  735,  375,  "Frame7",  W,     nullptr, nullptr, false, true},
    {"Command6",      Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           2160, 360,  735,  375,  "Frame7",  W,     nullptr, nullptr, false, true},
    {"Frame5",        Frame,        QT_TRANSLATE_NOOP("Controls", "站地址设置"),      7500, 5880, 3135, 855,  nullptr,   W,     nullptr, nullptr, false, true},
    {"fhGPRSaddr",    Edit,         "1",             120,  360,  1095, 375,  "Frame5",  W,     nullptr, nullptr, true, true},
    {"Command20",     Button,       QT_TRANSLATE_NOOP("Controls", "读取"),           1320, 360,  735,  375,  "Frame5",  W,     nullptr, nullptr, false, true},
    {"Command21",     Button,       QT_TRANSLATE_NOOP("Controls", "设置"),           2160, 360,  735,  375,  "Frame5",  W,     nullptr, nullptr, false, true},
};
// Taken from the array itself, so it follows when rows are added or removed. It counts hidden
// controls and frames as well, not just what the user sees. The cast is there because sizeof
// yields an unsigned type.
const int kControlCount = int(sizeof(kControls) / sizeof(kControls[0]));

// Holds every visible control once, except labels and frames; hidden controls are left out so that
// the focus does not go to something beyond the window's edge. The order is its own and not that
// of kControls: the monitor box comes first here, and "just1" comes before its two buttons. A new
// visible control needs an entry here besides its row above, and the name must match to the
// letter, since a misspelt one still compiles.
const char *const kTabOrder[] = {
    "txtMonitor", "cmdClosePort", "cmdOpenPort", "ComboPort", "just1", "Command2", "Command3",
    "CH1", "Command8", "Command1", "Command9", "CH2", "Command12", "Command24", "sensor_type",
    "Command27", "Command26", "Command25", "NtcTemp", "Command23", "Command38", "Command16",
    "DACch", "Command53", "Command52", "ADCOUT1_L", "Command51", "Command50", "ADCOUT1_H",
    "DACOUTDATA", "Command17", "Command41", "Command40", "DAC_MODE", "Command18", "DAC_FULL",
    "Command28", "cmdMonitor", "cmdDoctor", "cmdBus", "cmdCalib",
};
// Differs from kControlCount, as this list leaves out labels, frames and hidden controls, so each
// loop must use the count of its own array.
const int kTabOrderCount = int(sizeof(kTabOrder) / sizeof(kTabOrder[0]));
