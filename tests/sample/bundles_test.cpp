// The sample store's bundles as files: every bundle of the node
// (examples/store/data/bundles) and of the deployment
// (examples/store/deployment/bundles) is read by the configuration reader
// and names its component and its program; and every device
// that the POS controller's and the kitchen display controller's bundles
// name is a device of the sample node's peripherals host, of the type they
// use it as.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"

namespace {

namespace fs = std::filesystem;

struct ConfigRelease {
  void operator()(almanac_config* config) const { almanac_Release(config); }
};
using Config = std::unique_ptr<almanac_config, ConfigRelease>;

Config read(const fs::path& file) {
  int status = 0;
  return Config(almanac_Read(file.c_str(), &status));
}

std::vector<almanac_group*> children(almanac_group* group) {
  std::vector<almanac_group*> out;
  for (almanac_group* g = group ? almanac_GetFirstChildGroup(group) : nullptr; g; g = almanac_GetNextGroup(g))
    out.push_back(g);
  return out;
}

std::vector<std::string> values(almanac_key* key) {
  const char* texts[64];
  const int n = almanac_GetKeyValues(key, 64, texts);
  return std::vector<std::string>(texts, texts + (n > 0 ? n : 0));
}

const fs::path kStore = SAMPLE_STORE_DIR;

TEST(SampleBundles, EveryBundleReadsAndNamesItsComponentAndItsProgram) {
  size_t seen = 0;
  for (const fs::path& folder : {kStore / "data/bundles", kStore / "deployment/bundles"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_directory()) continue;
      const fs::path file = entry.path() / "loader.cfg";
      SCOPED_TRACE(file.string());
      const Config config = read(file);
      ASSERT_TRUE(config);
      EXPECT_STRNE(cfgeasy_GetKeyValue(config.get(), "Identification.ComponentName", ""), "");
      EXPECT_STRNE(cfgeasy_GetKeyValue(config.get(), "Process.ExecutableModule", ""), "");
      ++seen;
    }
  }
  EXPECT_GE(seen, 10u);
}

TEST(SampleBundles, DevicesOfThePosAndKitchenControllersAreDevicesOfTheHost) {
  const Config host = read(kStore / "data/bundles/peripherals/loader.cfg");
  ASSERT_TRUE(host);
  std::map<std::string, std::string> types;  // device -> Type
  for (almanac_group* device : children(cfgeasy_GetGroup(host.get(), "Peripherals")))
    types[almanac_GetGroupName(device)] = almanac_GetKeyValueByName(device, "Type");

  struct Use {
    std::string user;
    std::string device;
    std::string type;
  };
  std::vector<Use> uses;
  const Config pos = read(kStore / "deployment/bundles/tillmind/loader.cfg");
  ASSERT_TRUE(pos);
  for (almanac_group* group : children(cfgeasy_GetGroup(pos.get(), "POS"))) {
    almanac_group* services = almanac_GetGroupByName(group, "UsedServices");
    for (almanac_key* key = services ? almanac_GetFirstKey(services) : nullptr; key; key = almanac_GetNextKey(key))
      for (const std::string& name : values(key))
        uses.push_back({almanac_GetGroupName(group), name, almanac_GetKeyName(key)});
  }
  const Config kitchen = read(kStore / "data/bundles/galley/loader.cfg");
  ASSERT_TRUE(kitchen);
  for (almanac_group* display : children(cfgeasy_GetGroup(kitchen.get(), "KDS"))) {
    for (almanac_group* bar : children(almanac_GetGroupByName(display, "BumpBars")))
      uses.push_back({std::string("KDS ") + almanac_GetGroupName(display), almanac_GetGroupName(bar), "bumpbar"});
    for (almanac_group* buzzer : children(almanac_GetGroupByName(display, "Buzzers")))
      uses.push_back({std::string("KDS ") + almanac_GetGroupName(display), almanac_GetGroupName(buzzer), "buzzer"});
  }
  // Each kind appears: a drawer and printers of a POS, a bump bar and a
  // buzzer of a display.
  std::map<std::string, int> kinds;
  for (const Use& use : uses) {
    ++kinds[use.type];
    const auto device = types.find(use.device);
    ASSERT_NE(device, types.end()) << use.user << " names " << use.device;
    EXPECT_EQ(device->second, use.type) << use.user << " uses " << use.device;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"bumpbar", 1}, {"buzzer", 1}, {"cashdrawer", 1}, {"printer", 2}}));
}

}  // namespace
