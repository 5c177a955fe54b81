// The device contract: every device token against its command code, the
// status texts of the driver codes, the layout of the driver table as C
// and C++ see it, and the symbols the test libraries export (exactly the
// undecorated entry points, which is what the host looks up).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "support/child.h"
#include "switchyard/tokens.h"

extern "C" {
// These three are compiled as C in contract_check.c, so they need C linkage here; with C++ name
// mangling the link would fail.
size_t periph_contract_c_table_size(void);
size_t periph_contract_c_handle_offset(void);
int periph_contract_c_command(void);
}

namespace {

// The family sits in bits 20 to 27 of a token: 0xF0600101 shifted right by 20 is 0xF06, and its
// low byte is 0x06.
constexpr uint32_t kDeviceFamily = 0x06;

// Every token of the device family: its command code, and the driver
// command that carries it (0: the interface library's business).
struct DeviceToken {
  int32_t token;
  int32_t code;
  // A non-zero value must equal `code`; the test skips that comparison for rows with 0.
  int32_t command;
};

// Codes are not unique, since 0x0B01 stands in two rows. A new token of the device family needs a
// row here, or the walk over the bus's table fails.
const DeviceToken kDeviceTokens[] = {
    {TK_FISCAL_CMD, 0x0001, 0},
    {TK_PRN_PRINT, 0x0101, DRV_CMD_PRN_PRINT},
    {TK_PRN_GETSTATUS, 0x0102, DRV_CMD_PRN_GETSTATUS},
    {TK_CDRAWER_OPEN, 0x0201, DRV_CMD_CDRAWER_OPEN},
    {TK_CDRAWER_GETSTATUS, 0x0202, DRV_CMD_CDRAWER_GETSTATUS},
    {TK_LDISP_WRITE, 0x0301, DRV_CMD_LDISP_WRITE},
    {TK_LDISP_MARQUEE, 0x0302, 0},
    {TK_MSR_REQUESTSWIPE, 0x0402, DRV_CMD_MSR_REQUESTSWIPE},
    {TK_COIN_DISPENSE, 0x0801, 0},
    {TK_COIN_GETSTATUS, 0x0802, 0},
    {TK_COIN_SETUP, 0x0803, 0},
    {TK_COIN_RESET, 0x0804, 0},
    {TK_COIN_EXAMINE, 0x0805, 0},
    {TK_COIN_ADJUST, 0x0806, 0},
    {TK_COIN_COLLECT, 0x0807, 0},
    {TK_IMGCAP_CAPTURE, 0x0901, 0},
    {TK_BUZZER_SOUND, 0x0B01, 0},
    {TK_CTRLUNIT_REGISTER_SALE, 0x0B01, 0},
    {TK_CTRLUNIT_REGISTER_RETURN, 0x0B02, 0},
    {TK_CTRLUNIT_WRITE_JOURNAL, 0x0B03, 0},
    {TK_DRV_IOCTL, 0xFFFF, DRV_CMD_IOCTL},
};

// Works in both directions: each row is checked against the token's bits, then the bus's own table
// is walked to find device tokens that have no row.
TEST(DeviceContract, EveryDeviceTokenCarriesItsCommandCodeInItsLow16Bits) {
  std::set<int32_t> listed;
  for (const DeviceToken& row : kDeviceTokens) {
    SCOPED_TRACE(MB_GetTokenName(row.token));
    // The cast comes first because the tokens have their top bit set and are negative as int32_t;
    // the mask then compares the upper half as plain bits.
    EXPECT_EQ(static_cast<uint32_t>(row.token) & 0xFFFF0000u, 0xF0600000u) << "a priority device token";
    EXPECT_EQ(DRV_CMD_OF_TOKEN(row.token), row.code);
    if (row.command != 0) {
      EXPECT_EQ(row.command, row.code);
    }
    listed.insert(row.token);
  }
  // No device token of the bus's table is missing from the rows above.
  for (int32_t i = 0; i < MB_GetTokenCount(); ++i) {
    const int32_t token = MB_GetTokenByIndex(i);
    // Shifting as unsigned keeps sign bits out, and the 0xFF mask drops the top four bits. A
    // family token with different top bits is therefore still required to be listed.
    if (((static_cast<uint32_t>(token) >> 20) & 0xFFu) != kDeviceFamily) continue;
    EXPECT_TRUE(listed.count(token)) << MB_GetTokenNameByIndex(i);
  }
  // The commands without a token keep to their device class.
  EXPECT_EQ(DRV_CMD_CDRAWER_WAITSTATUS >> 8, 0x02);
  EXPECT_EQ(DRV_CMD_MSR_READ >> 8, 0x04);
  EXPECT_EQ(DRV_CMD_BB_READ >> 8, 0x05);
  EXPECT_EQ(DRV_CMD_FISCAL_FIRST >> 8, 0x06);
  // Compared whole, unlike its neighbours, so the end of the fiscal range is pinned and not just
  // its class.
  EXPECT_EQ(DRV_CMD_FISCAL_LAST, 0x0629);
  EXPECT_EQ(DRV_CMD_SCANNER_READ >> 8, 0x07);
}

TEST(DeviceContract, DriverStatusCodesHaveTheirTexts) {
  const std::pair<int32_t, const char*> texts[] = {
      {SE_DRV_ERROR, "SE_DRV_ERROR - generic error indication"},
      {SE_DRV_OUTOFMEM, "SE_DRV_OUTOFMEM - a memory allocation has failed"},
      {SE_DRV_WRONGTYPE, "SE_DRV_WRONGTYPE - the given type is not supported by the driver"},
      {SE_DRV_PARAMINVALID, "SE_DRV_PARAMINVALID - a required parameter value is invalid"},
      {SE_DRV_PARAMEMPTY, "SE_DRV_PARAMEMPTY - a required parameter value is empty"},
      {SE_DRV_PARAMNOTINT, "SE_DRV_PARAMNOTINT - a required integer parameter value is invalid"},
      {SE_DRV_TIMEOUT, "SE_DRV_TIMEOUT - the operation timed-out"},
      {SE_DRV_CMDUNKNOWN, "SE_DRV_CMDUNKNOWN - unknown driver command"},
      {SE_DRV_CMDUNSUPPORTED, "SE_DRV_CMDUNSUPPORTED - unsupported driver command"},
      {SE_DRV_NOTCONNECTED, "SE_DRV_NOTCONNECTED - the hardware is off or not connected"},
      {SE_DRV_BUSY, "SE_DRV_BUSY - driver is busy"},
      {SE_DRV_OUTOFPAPER, "SE_DRV_OUTOFPAPER - printer is out of paper"},
      {SE_DRV_OUTOFINK, "SE_DRV_OUTOFINK - printer is out of ink"},
      {SE_DRV_COVEROPENED, "SE_DRV_COVEROPENED - the printer cover is opened"},
  };
  // The rows must stay in numeric order without gaps: the 14 codes run from 7000 to 7013.
  int32_t expected = 7000;
  for (const auto& [code, text] : texts) {
    // The counter advances even when the check fails, so a row missing in the middle makes every
    // later row fail too.
    EXPECT_EQ(code, expected++);
    EXPECT_STREQ(sys_errget(code), text);
  }
}

TEST(DeviceContract, DriverTableIsNinePointerWordsInCAndCxx) {
  EXPECT_EQ(periph_contract_c_table_size(), sizeof(periph_drv_table));
  EXPECT_EQ(periph_contract_c_handle_offset(), offsetof(periph_drv_table, handle));
  EXPECT_EQ(periph_contract_c_command(), DRV_CMD_IOCTL);
  // Written as words, read as the table.
  void* words[9];
  // Each word holds its own address, so all nine values differ and a table member at the wrong
  // position compares unequal.
  for (size_t i = 0; i < 9; ++i) words[i] = &words[i];
  periph_drv_table table;
  static_assert(sizeof(table) == sizeof(words));
  // Copying the bytes avoids reading the array through an unrelated type; the assertion above
  // keeps the copy within both objects.
  std::memcpy(&table, words, sizeof(table));
  EXPECT_EQ(reinterpret_cast<void*>(table.drv_load), words[0]);
  EXPECT_EQ(reinterpret_cast<void*>(table.drv_command), words[3]);
  EXPECT_EQ(reinterpret_cast<void*>(table.drv_unload), words[6]);
  EXPECT_EQ(reinterpret_cast<void*>(table.drv_mainloop), words[7]);
  EXPECT_EQ(table.handle, words[8]);
  EXPECT_EQ(PERIPH_TEXT_SIZE, 256);
  EXPECT_EQ(PERIPH_OUTPUT_SIZE, 2048);
  EXPECT_EQ(DRAWER_OPEN, 200);
  EXPECT_EQ(DRAWER_CLOSED, 201);
  EXPECT_EQ(ML_CALL_INIT, 0);
  EXPECT_EQ(ML_CALL_BLOCK, 1);
}

// The names of the functions a library exports, as `nm -D` lists them.
std::set<std::string> exported_functions(const std::string& library) {
  std::set<std::string> names;
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe_stdout;
  const quenzo_test::ChildResult nm =
      quenzo_test::run_child({"/usr/bin/nm", "-D", "--defined-only", library}, std::chrono::minutes(1), options);
  EXPECT_EQ(nm.status, 0) << "nm -D --defined-only " << library;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    // The widths in the sscanf format are each one less than these sizes, leaving room for the
    // NUL.
    char address[64], type[8], name[400];
    // A defined symbol has three fields, as in "0000000000001139 T drv_load"; lines with fewer are
    // skipped.
    if (std::sscanf(line.c_str(), "%63s %7s %399s", address, type, name) != 3) continue;
    // T is a global function, W a weak symbol and i an indirect function. Data symbols, such as
    // those of type D or B, stay out of the set.
    if (type[0] == 'T' || type[0] == 'W' || type[0] == 'i') names.insert(name);
  }
  return names;
}

// Sets are compared for equality, so an extra export fails as surely as a missing one. A C++
// function that leaks out appears under its mangled name and breaks the match.
TEST(DeviceContract, DeviceLibrariesExportExactlyTheUndecoratedEntryPoints) {
  const std::set<std::string> driver = {"drv_command", "drv_load", "drv_param", "drv_start",
                                        "drv_stop", "drv_supports", "drv_unload"};
  std::set<std::string> mainloop = driver;
  mainloop.insert("drv_mainloop");
  // The plain probe build must lack drv_mainloop, which drvprobe.cpp compiles only when
  // DRVPROBE_MAINLOOP is defined.
  EXPECT_EQ(exported_functions(DRVPROBE_LIBRARY), driver);
  EXPECT_EQ(exported_functions(DRVPROBE_ML_LIBRARY), mainloop);
  EXPECT_EQ(exported_functions(MIRAGE_LIBRARY), mainloop);
  EXPECT_EQ(exported_functions(ITFRELAY_LIBRARY),
            (std::set<std::string>{"itf_load", "itf_message", "itf_param", "itf_start", "itf_unload"}));
}

}  // namespace
