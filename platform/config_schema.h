// The configuration's schema: the registry keys and values the stack reads, with their
// defaults and accepted values. The driver, the diagnosis of a failed open, the CUPS
// backend's copy of a printer's section and the metrics all read the configuration by
// these names.
#pragma once

#include <cstdint>
#include <string>

namespace prt::plat::config {

// HKEY_CLASSES_ROOT\QTX_SBCS_FINANCE_PRINTERS: CTS_Line; its subkeys PRINTER_<n> (n 1 to 4).
inline constexpr const char* kPrintersKey = "HKEY_CLASSES_ROOT\\QTX_SBCS_FINANCE_PRINTERS";
// HKEY_LOCAL_MACHINE\SOFTWARE\prtlink\Ports: COM<n> = the device or rfc2217://host:port.
inline constexpr const char* kPortsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\prtlink\\Ports";

inline constexpr const char* kCtsLine = "CTS_Line";
inline constexpr const char* kComPort = "ComPort";
inline constexpr const char* kBaudRate = "BaudRate";
inline constexpr const char* kStopBits = "StopBits";
inline constexpr const char* kCodePage = "CodePage";

// Defaults for a missing or refused value; a printer's COM port defaults to its number.
inline constexpr uint32_t kDefaultBaudRate = 9600;
inline constexpr uint32_t kDefaultStopBits = 2;
inline constexpr uint32_t kDefaultCodePage = 0;
inline constexpr uint32_t kDefaultCtsLine = 1;
inline constexpr uint32_t kComPortMin = 1;
inline constexpr uint32_t kComPortMax = 256;

inline constexpr bool valid_com_port(uint32_t x) { return x >= kComPortMin && x <= kComPortMax; }
inline constexpr bool valid_baud_rate(uint32_t x) {
    return x == 19200 || x == 9600 || x == 4800 || x == 2400 || x == 1200;
}
inline constexpr bool valid_stop_bits(uint32_t x) { return x == 1 || x == 2; }

// HKEY_CLASSES_ROOT\QTX_SBCS_FINANCE_PRINTERS\PRINTER_<n>.
inline std::string printer_key(uint32_t n) {
    return std::string(kPrintersKey) + "\\PRINTER_" + std::to_string(n);
}
// COM<n>, the value's name in the Ports key.
inline std::string port_value(uint32_t com) { return "COM" + std::to_string(com); }

}  // namespace prt::plat::config
