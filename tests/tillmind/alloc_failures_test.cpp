// The configuration reading of the POS controller with each of its tracked
// allocations failing in turn: the controller's defaults and subjects, the
// contexts with their models, used services and drawers, the service
// registrations. Whatever fails, the reading ends (with 0 and the contexts
// it could make, or with a failure code), and destroying what it made gives
// back every byte.
#include <memory>
#include <set>
#include <vector>

#include "almanac/cfgeasy.h"
#include "controller_fixture.h"
#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/cxx/tracked.h"
#include "support/tracked.h"

namespace tillmind_test {
namespace {

#ifdef KITBAG_ALLOC_FAILURES
TEST_F(ControllerTest, EveryAllocationOfTheConfigurationReadingMayFail) {
  configure({Key{"defaultLanguage", {"pt"}}, Key{"additionalEvents", {"TICK", "TOCK"}, true}},
            {pos_group("POS2", {Key{"language", {"de"}}},
                       {Group{"UsedServices", {Key{"cashdrawer", {"CD1", "CD2"}, true}, Key{"printer", {"P1"}}}, {}}}),
             pos_group("pos1"), pos_group("1")});
  int status = 0;
  almanac_config* config = cfgeasy_ReadBundle(nullptr, &status);
  ASSERT_NE(config, nullptr) << status;
  auto ctl = std::make_unique<controller_ctx>();
  ctl->bus = MB_EasyInitialize(TILLMIND_CLIENT_NAME, &status, __FILE__, __LINE__);
  ASSERT_NE(ctl->bus, nullptr) << status;
  ASSERT_EQ(apr_pool_create(&ctl->pool, nullptr), APR_SUCCESS);
  ctl->version = kitbag::tracked_strdup("7.1.0");

  const auto read = [&] {
    int rc = read_controller_config(ctl.get(), config);
    if (rc == 0) rc = create_contexts(ctl.get(), config);
    return rc;
  };
  const auto release = [&] {
    destroy_contexts(ctl.get());
    release_controller_config(ctl.get());
  };
  const int64_t n = kitbag::tracked_allocations_of([&] {
    EXPECT_EQ(read(), 0);
    release();
  });
  ASSERT_GT(n, 0);
  // The fake hypervisor's thread frees its copy of a registration just
  // after it answered: the bytes in use are read once they stay put.
  int64_t before = -1;
  ASSERT_TRUE(quenzo_test::eventually([&] {
    const int64_t now = quenzo_test::tracked_bytes();
    const bool steady = now == before;
    before = now;
    return steady;
  }, 5s, 50ms));
  for (int64_t i = 1; i <= n; ++i) {
    SCOPED_TRACE("allocation " + std::to_string(i) + " of " + std::to_string(n));
    int rc = 0;
    {
      kitbag::FailingAllocation fail(i);
      rc = read();
    }
    if (rc == 0) {
      std::vector<int> ids;
      for (posctx* ctx = ctl->contexts; ctx; ctx = reinterpret_cast<posctx*>(ctx->link.next)) ids.push_back(ctx->posid);
      EXPECT_TRUE(ids.empty() || ids == std::vector<int>{1} || ids == std::vector<int>{2} ||
                  ids == (std::vector<int>{1, 2}))
          << ids.size();
    }
    release();
    EXPECT_TRUE(quenzo_test::eventually([&] { return quenzo_test::tracked_bytes() == before; }, 5s, 5ms))
        << quenzo_test::tracked_bytes() << " bytes, " << before << " before";
  }
  sys_free(ctl->version);
  apr_pool_destroy(ctl->pool);
  MB_EasyFinalize(ctl->bus);
  almanac_Release(config);
}
#endif

}  // namespace
}  // namespace tillmind_test
