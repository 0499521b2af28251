/*
 * Fills one palette with the light or dark half of a colour table and looks colours up again by
 * index. Three lists run in parallel here: the role names, the colour pairs and the member
 * pointers in the constructor. A role's position must be the same in all three, or it gets another
 * role's colour. For example, index 9 is "accent", "#2C6E80" in light and "#B5DCE5" in dark,
 * stored in accent_.
 */
#include "palette.hpp"

#include <QVariant>

namespace zavo::ui {

// Each entry must match a Q_PROPERTY name exactly, because role() finds the colour through the
// property system.
const char* const VelkoraPalette::roleNames[roleCount] = {
    "bg",     "surface",    "elevated", "quiet",      "text",    "muted", "subtle", "border",   "inputBorder",
    "accent", "accentInk",  "accentSoft", "ok",       "warn",    "warnBg", "error", "errorBg",  "mustard",
    "mustardInk", "peach",  "peachInk", "sky",        "skyInk",  "nav",   "navInk", "navMuted", "iconFill"};

namespace {

struct Pair {
    const char* light;
    const char* dark;
};

// In role order.
constexpr Pair kColours[VelkoraPalette::roleCount] = {
    {"#EDF4F6", "#273C47"}, {"#FAFDFE", "#314954"}, {"#FFFFFF", "#3B5460"}, {"#EAF1F4", "#2E4551"},
    {"#273D48", "#EFF7FB"}, {"#546974", "#BED1DC"}, {"#546974", "#BED1DC"}, {"#D8E4E9", "#4B6471"},
    {"#7B919C", "#A0B7C4"}, {"#2C6E80", "#B5DCE5"}, {"#FFFFFF", "#203E48"}, {"#E0EEF1", "#33535F"},
    {"#2B6E62", "#B3DACE"}, {"#855719", "#EED2A2"}, {"#FAEFDD", "#564B37"}, {"#A84438", "#FFD0C4"},
    {"#FBE9E5", "#5C423F"}, {"#EEE6CB", "#514D3A"}, {"#75602B", "#E4D6A5"}, {"#F1EADF", "#514B40"},
    {"#775F43", "#DCD0B5"}, {"#E3EDF2", "#394F66"}, {"#466781", "#CADFF4"}, {"#263D49", "#203540"},
    {"#E9F5FA", "#E9F5FA"}, {"#BED1DC", "#BED1DC"}, {"#D7EBF0", "#466470"}};

}  // namespace

VelkoraPalette::VelkoraPalette(bool dark, QObject* parent) : QObject(parent), dark_(dark) {
    // A list shorter than roleCount still compiles and leaves null pointers at the end, which the
    // loop would write through; a new role needs an entry here too.
    QColor* const members[roleCount] = {&bg_,      &surface_,  &elevated_,  &quiet_,    &text_,    &muted_,
                                        &subtle_,  &border_,   &inputBorder_, &accent_, &accentInk_, &accentSoft_,
                                        &ok_,      &warn_,     &warnBg_,    &error_,    &errorBg_, &mustard_,
                                        &mustardInk_, &peach_, &peachInk_,  &sky_,      &skyInk_,  &nav_,
                                        &navInk_,  &navMuted_, &iconFill_};
    for (int i = 0; i < roleCount; ++i) *members[i] = QColor(QString::fromLatin1(dark ? kColours[i].dark : kColours[i].light));
}

QColor VelkoraPalette::role(int index) const {
    // An index outside 0 to 26 gives an invalid QColor.
    if (index < 0 || index >= roleCount) return {};
    return property(roleNames[index]).value<QColor>();
}

}  // namespace zavo::ui
