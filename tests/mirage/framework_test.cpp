// The simulated-device framework through the driver's entry points: the
// type table, independent devices, the event loop's end, calls that wait
// for the loop, calls made on the GUI thread, drv_supports on the caller's
// thread, the device that does nothing, the main-loop modes and a node
// without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "stand_in.h"
#include "support/log_capture.h"

namespace mirage_test {
namespace {

using FrameworkTest = MirageTest;

// Reads the runtime class through Qt's meta object. The cast from void* checks nothing, so the
// handle must be non-null and point to a live QObject; callers assert non-null first.
std::string class_of(void* handle) { return static_cast<QObject*>(handle)->metaObject()->className(); }

TEST_F(FrameworkTest, TypesChooseTheirDeviceClassWithoutRegardToCase) {
  struct Case {
    const char* type;
    int32_t rc;
    const char* device;  // null when refused
  };
  const Case cases[] = {
      {"CashDrawer", 0, "mirage::CDPeripheral"},      {"BUMPBAR", 0, "mirage::BBPeripheral"},
      {"coin", 0, "mirage::CommonPeripheral"},        {"ControlUnit", 0, "mirage::CommonPeripheral"},
      {"buzzer", 0, "mirage::CommonPeripheral"},      {"Msr", 0, "mirage::MSRPeripheral"},
      {"EFT", 0, "mirage::EFTPeripheral"},            {"cashless", 0, "mirage::EFTPeripheral"},
      {"scale", SE_DRV_WRONGTYPE, nullptr},
      {"cashdrawer ", SE_DRV_WRONGTYPE, nullptr},     {"", SE_DRV_WRONGTYPE, nullptr},
      {nullptr, SE_DRV_WRONGTYPE, nullptr},
  };
  // Only its address matters: it gives the handle a non-null value before each load, so a null
  // result for a refused type shows that the handle was overwritten and not merely left alone.
  int sentinel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(null)");
    // Starts at a value other than 0, so a load that never sets the code cannot pass for an
    // accepted type.
    int32_t rc = -1;
    // A refused type leaves a null handle, whatever the handle held.
    void* handle = load(c.type, "Device", &rc, &sentinel);
    EXPECT_EQ(rc, c.rc);
    if (c.device) {
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(class_of(handle), c.device);
    } else {
      EXPECT_EQ(handle, nullptr);
    }
  }
  init();
  start_loop();
  // A null handle is no device: its unload changes nothing.
  EXPECT_EQ(unload(nullptr), 0);
  // The eight accepted devices are still loaded here, so a null unload that was counted as a real
  // one, or that ended the loop outright, would show up as an early end.
  EXPECT_FALSE(loop_ended(200ms));
}

TEST_F(FrameworkTest, AChildHandedItsParentsHandleGetsADeviceOfItsOwn) {
  void* parent = load("cashdrawer", "Parent");
  void* child = load("cashdrawer", "Child", nullptr, parent);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_NE(child, parent);
  init();
  start_loop();
  // Only the parent is opened. Were the two handles sharing one device, the child would report
  // DRAWER_OPEN as well. The drawer's state comes back as the return code of the status command,
  // not in its output.
  EXPECT_EQ(command(parent, DRV_CMD_CDRAWER_OPEN).rc, 0);
  EXPECT_EQ(command(parent, DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_OPEN);
  EXPECT_EQ(command(child, DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_CLOSED);
  EXPECT_EQ(unload(parent), 0);
  EXPECT_EQ(command(child, DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_CLOSED) << "the child outlives its parent";
}

TEST_F(FrameworkTest, TheUnloadOfTheLastDeviceEndsTheLoopAndRefusedTypesAreNotCounted) {
  const std::vector<void*> devices = {load("cashdrawer", "Drawer"), load("bumpbar", "Bar"), load("buzzer", "Bell")};
  int32_t refused = -1;
  // Refused while three devices are loaded: if this attempt raised the device count to four, the
  // third unload below would leave one over and the loop would never end.
  EXPECT_EQ(load("scale", "Scale", &refused), nullptr);
  EXPECT_EQ(refused, SE_DRV_WRONGTYPE);
  init();
  start_loop();
  for (void* device : devices) {
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(start(device), 0);
  }
  EXPECT_EQ(unload(devices[0]), 0);
  EXPECT_EQ(unload(devices[1]), 0);
  EXPECT_FALSE(loop_ended(300ms)) << "a device is left";
  EXPECT_EQ(unload(devices[2]), 0);
  EXPECT_TRUE(loop_ended()) << "drv_mainloop(ML_CALL_BLOCK) returns after the third unload";
}

TEST_F(FrameworkTest, ABlockThatBeginsAfterTheLastUnloadReturnsAtOnce) {
  void* drawer = load("cashdrawer", "Drawer");
  init();
  // The unload comes before the loop runs: it waits for the loop to
  // destroy the device, and the block that serves it then ends.
  auto unloaded = std::async(std::launch::async, [&] { return unload(drawer); });
  // An EXPECT, not an ASSERT: leaving the test here would destroy the future of std::async, whose
  // destructor waits for the unload, while the loop that the unload needs has not been started.
  EXPECT_EQ(unloaded.wait_for(300ms), std::future_status::timeout);
  start_loop();
  EXPECT_EQ(unloaded.get(), 0);
  EXPECT_TRUE(loop_ended());

  // Nothing loaded at all: the block returns at once.
  init();
  start_loop();
  EXPECT_TRUE(loop_ended());
}

TEST_F(FrameworkTest, AParamIssuedBeforeTheLoopRunsReturnsOnlyOnceItRuns) {
  void* bar = load("bumpbar", "Bar");
  init();
  auto given = std::async(std::launch::async, [&] { return param(bar, "btntitle1", "First"); });
  EXPECT_EQ(given.wait_for(300ms), std::future_status::timeout) << "it waits for the loop";
  start_loop();
  ASSERT_EQ(given.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(given.get(), 0);
  ASSERT_EQ(start(bar), 0);
  // Widgets may be touched only on the GUI thread, so the lookup runs there. The key is found by
  // its text, which shows that a title given before the start is still in force after it.
  EXPECT_TRUE(gui([] { return button(window("Bar"), "First") != nullptr; })) << "the title reached the key";
}

TEST_F(FrameworkTest, CallsMadeOnTheGuiThreadRunDirectly) {
  void* drawer = ready("cashdrawer", "Drawer");
  struct Results {
    // Each result starts at -1, which none of the checks below accepts, so a call that sets
    // nothing fails its check.
    int32_t param = -1, start = -1, open = -1, status = -1, stop = -1, unload = -1;
  };
  // The whole sequence occupies the GUI thread. A call that queued its work to the event loop and
  // waited for it would hang here, because the loop cannot go on until this function returns.
  const Results r = gui([&] {
    Results out;
    char text[PERIPH_TEXT_SIZE] = {};
    out.param = driver().param(drawer, "mode", "poll", text, sizeof(text));
    out.start = driver().start(drawer, text, sizeof(text));
    int32_t in = 0, size = 0;
    out.open = driver().command(drawer, DRV_CMD_CDRAWER_OPEN, nullptr, &in, nullptr, &size);
    out.status = driver().command(drawer, DRV_CMD_CDRAWER_GETSTATUS, nullptr, &in, nullptr, &size);
    out.stop = driver().stop(drawer);
    // Comes last because the handle is dead afterwards. The results are plain integers held
    // outside the device, so they can still be returned.
    out.unload = unload(drawer);
    return out;
  });
  EXPECT_EQ(r.param, 0);
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.open, 0);
  EXPECT_EQ(r.status, DRAWER_OPEN);
  EXPECT_EQ(r.stop, 0);
  EXPECT_EQ(r.unload, 0);
  EXPECT_TRUE(loop_ended()) << "an unload on the GUI thread ends the loop too";
}

TEST_F(FrameworkTest, SupportsAnswersOnTheCallersThreadWhileTheGuiThreadIsBusy) {
  void* drawer = ready("cashdrawer", "Drawer");
  ASSERT_EQ(start(drawer), 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the GUI thread until the promise is set. The lambda keeps its own copy of the shared
  // future, and the 30 s limit frees the thread even if the test leaves early.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [released] { released.wait_for(30s); },
                            Qt::QueuedConnection);
  // Queued behind the hold, so it cannot finish before the release.
  auto status = command_async(drawer, DRV_CMD_CDRAWER_GETSTATUS);
  auto answer = std::async(std::launch::async, [&] { return supports(drawer, DRV_CMD_CDRAWER_WAITSTATUS); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "drv_supports never crosses";
  EXPECT_EQ(answer.get(), 1);
  // Still pending after the answer arrived, which proves that the GUI thread was held all along
  // and that drv_supports did without it.
  EXPECT_EQ(status.wait_for(0ms), std::future_status::timeout) << "a command does cross, and waits";
  // Must precede the get below, which would otherwise sit out the rest of the 30 s hold.
  release.set_value();
  EXPECT_EQ(status.get().rc, DRAWER_CLOSED);
}

TEST_F(FrameworkTest, TheDeviceThatDoesNothingAnswersZeroAndTouchesNothing) {
  const char* types[] = {"coin", "controlunit", "buzzer"};
  std::vector<void*> devices;
  for (const char* type : types) devices.push_back(load(type, type));
  init();
  start_loop();
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(types[i]);
    void* device = devices[i];
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(param(device, "anything", "at all"), 0);
    EXPECT_EQ(start(device), 0);
    // The codes include the drawer's open command and the raw access, which mean something to
    // other device types; here each gets the same empty success.
    for (int32_t code : {0x0801, DRV_CMD_CDRAWER_OPEN, 0x0B01, DRV_CMD_IOCTL}) {
      const Answer a = command(device, code, "bytes", 64);
      EXPECT_EQ(a.rc, 0) << code;
      EXPECT_EQ(a.size, 64) << "the output size stays as it was";
      EXPECT_EQ(a.output, std::string(64, '\x5A')) << "nothing is written";
    }
    for (int32_t code : {0, 0x0801, DRV_CMD_BB_READ, DRV_CMD_IOCTL, -1, 123456}) {
      EXPECT_EQ(supports(device, code), 1) << code;
    }
    EXPECT_EQ(stop(device), 0);
  }
  // Qt's list includes hidden top-level widgets too, so 0 means that none was created, not just
  // that none is visible. The devices are still loaded, which keeps the loop running to serve this
  // call.
  EXPECT_EQ(gui([] { return static_cast<int>(QApplication::topLevelWidgets().size()); }), 0) << "no window";
}

TEST_F(FrameworkTest, MainloopModesOtherThanInitAndBlockDoNothing) {
  void* bell = load("buzzer", "Bell");
  int32_t rc = -1;
  // Starts true so that the check for false passes only if the lambda ran and found no
  // application.
  bool app_made = true;
  on_main([&] {
    rc = driver().mainloop(7);
    app_made = QCoreApplication::instance() != nullptr;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(app_made) << "mode 7 makes no application";
  init();
  start_loop();
  EXPECT_EQ(driver().mainloop(-1), 0);
  EXPECT_FALSE(loop_ended(200ms)) << "nor does another mode end the running loop";
  // The buzzer is the sole device, so its unload ends the loop; this shows that the ignored modes
  // left the device count intact.
  EXPECT_EQ(unload(bell), 0);
  EXPECT_TRUE(loop_ended());
}

TEST_F(FrameworkTest, WithoutADisplayTheDevicesWorkOffScreenAndSaySo) {
  // Set up before the application is made, since the warning is expected while that happens.
  quenzo_test::LogCapture log;
  // A copy, because the variable is removed next and its value is needed to put it back.
  const std::string saved = display();
  unsetenv("DISPLAY");
  void* drawer = ready("cashdrawer", "Drawer");
  // Qt chooses its platform when the application is constructed, so the variable has to be absent
  // only during ready(). Restoring it now serves later tests and does not move this application
  // back to the display, as the last check confirms.
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_TRUE(log.contains("WARN", "No display for the simulated devices")) << log.text();
  EXPECT_EQ(start(drawer), 0);
  EXPECT_EQ(command(drawer, DRV_CMD_CDRAWER_OPEN).rc, 0);
  EXPECT_EQ(command(drawer, DRV_CMD_CDRAWER_GETSTATUS).rc, DRAWER_OPEN);
  EXPECT_EQ(gui([] { return QGuiApplication::platformName(); }), QStringLiteral("offscreen"));
}

}  // namespace
}  // namespace mirage_test
