/*
 * The device host `peripherals` as a child process against the fake
 * hypervisor, for the benchmarks that measure devices through the bus: the
 * host tests' fixture (tests/peripherals/host_fixture.h) opened up for use
 * outside a test. Header only.
 */
#ifndef QUENZO_BENCH_BENCH_HOST_H
#define QUENZO_BENCH_BENCH_HOST_H

#include "host_fixture.h"

namespace quenzo_bench {

class BenchHost : public periph_test::HostTest {
 public:
  void TestBody() override {}
  using HostTest::ask;
  using HostTest::calls;
  using HostTest::component_port;
  using HostTest::dir;
  using HostTest::exit_code;
  using HostTest::hypervisor;
  using HostTest::link_sample_interfaces;
  using HostTest::send_at_once;
  using HostTest::SetUp;
  using HostTest::start;
  using HostTest::TearDown;
  using HostTest::write_bundle;
};

}  // namespace quenzo_bench

#endif
