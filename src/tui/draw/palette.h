#pragma once

#include <string_view>

#include "tui/draw/style.h"

// The dashboard's palette: eight colours and six one-colour text styles,
// constant from program start to exit and shared read-only by every thread.
namespace nozzlefetch::tui {

inline constexpr std::string_view accentColor = "#00D7FF";
inline constexpr std::string_view okColor = "#2CFF4A";
inline constexpr std::string_view warnColor = "#FFD700";
inline constexpr std::string_view errColor = "#FF4B55";
inline constexpr std::string_view textColor = "#F2F2F2";
inline constexpr std::string_view mutedColor = "#8A8A8A";
inline constexpr std::string_view ruleColor = "#4A4A4A";
inline constexpr std::string_view frameBackground = "#050707";

inline constexpr Style accentStyle = Style().foreground(accentColor);
inline constexpr Style okStyle = Style().foreground(okColor);
inline constexpr Style warnStyle = Style().foreground(warnColor);
inline constexpr Style errStyle = Style().foreground(errColor);
inline constexpr Style textStyle = Style().foreground(textColor);
inline constexpr Style mutedStyle = Style().foreground(mutedColor);

}  // namespace nozzlefetch::tui
