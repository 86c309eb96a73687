// The front panel's page, style and script (emulator/panel/), compiled into prtsim so that
// the page needs no files at run time.
#pragma once

#include <string_view>

namespace prt::emu {

extern const std::string_view kPanelHtml;
extern const std::string_view kPanelCss;
extern const std::string_view kPanelJs;

}  // namespace prt::emu
