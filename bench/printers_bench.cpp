// The file printer and the parallel-port printer.
//  - Receipts of 1 KiB per second through the bus and the peripherals host
//    (the sample printer interface, the file printer driver) into a file,
//    against appending the same bytes to a file directly (opened, written
//    and closed per receipt, as the driver does). The host runs as a child
//    against the fake hypervisor, as in its tests.
//  - Receipts of 1 KiB per second through the bus and the host (the sample
//    printer interface, the network printer driver) to the fake network
//    printer on loopback, each paying its status exchange, against writing
//    the same bytes on one TCP connection to the same fake directly.
//  - The parallel-port printer in process, writing into a FIFO that a
//    thread drains: bytes per second against the ceiling the pacing sets
//    (one byte per 200 us, 5000 B/s), and the time of a print over n x
//    200 us (1.0 when the pacing is applied once per byte).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bus_clients.h"
#include "host_fixture.h"
#include "peripherals/driver.h"
#include "peripherals/fake_printer.h"
#include "peripherals/fifo_reader.h"
#include "support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kReceipt = 1024;

class Host : public periph_test::HostTest {
 public:
  void TestBody() override {}
  using HostTest::ask;
  using HostTest::component_port;
  using HostTest::dir;
  using HostTest::link_sample_interfaces;
  using HostTest::SetUp;
  using HostTest::start;
  using HostTest::TearDown;
  using HostTest::write_bundle;
};

// The host with the file printer "Receipt", made once.
struct FilePrinterHost {
  Host host;
  std::string file;
  bool ready = false;

  FilePrinterHost() {
    host.SetUp();
    host.link_sample_interfaces();
    fs::create_symlink(INKDUMP_LIBRARY, fs::path(host.dir) / "libinkdump.so");
    file = host.dir + "/receipts/receipt.txt";
    host.write_bundle({{"Receipt", {{"Type", "printer"}, {"Driver", "inkdump"}, {"Path", file}}}});
    host.start();
    ready = periph_test::eventually([&] {
      periph_test::MessagePtr reply = host.ask(TK_PRN_GETSTATUS, {}, FM_UNDEFINED, 1'000'000, "Receipt");
      return reply && reply->token == TK_SYS_ACK;
    });
  }
  ~FilePrinterHost() { host.TearDown(); }
};

FilePrinterHost& file_printer() {
  static FilePrinterHost made;
  return made;
}

void BM_ReceiptThroughTheHostIntoTheFile(benchmark::State& state) {
  FilePrinterHost& p = file_printer();
  if (!p.ready) {
    state.SkipWithError("the host did not start");
    return;
  }
  quenzo_bench::bus_clients(state, p.host.component_port, "Receipt", TK_PRN_PRINT, FM_STRING,
                            std::string(kReceipt, 'r'), TK_SYS_ACK);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReceipt));
  fs::resize_file(p.file, 0);
}
BENCHMARK(BM_ReceiptThroughTheHostIntoTheFile)->UseRealTime();

void BM_ReceiptAppendedDirectly(benchmark::State& state) {
  quenzo_test::ScratchDir scratch("printers-bench");
  const std::string file = scratch.file("receipt.txt");
  const std::string receipt(kReceipt, 'r');
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, receipt.data(), receipt.size()) == static_cast<ssize_t>(kReceipt);
    if (fd >= 0) ::close(fd);
    if (!written) {
      state.SkipWithError("the file could not be written");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReceipt));
}
BENCHMARK(BM_ReceiptAppendedDirectly)->UseRealTime();

// The host with the network printer "Receipt" on the fake printer, made
// once.
struct NetworkPrinterHost {
  periph_test::FakePrinter printer{0x16};
  Host host;
  bool ready = false;

  NetworkPrinterHost() {
    host.SetUp();
    host.link_sample_interfaces();
    fs::create_symlink(INKNET_LIBRARY, fs::path(host.dir) / "libinknet.so");
    host.write_bundle({{"Receipt",
                        {{"Type", "printer"},
                         {"Driver", "inknet"},
                         {"host", "127.0.0.1"},
                         {"port", std::to_string(printer.port())}}}});
    host.start();
    ready = periph_test::eventually([&] {
      periph_test::MessagePtr reply = host.ask(TK_PRN_GETSTATUS, {}, FM_UNDEFINED, 1'000'000, "Receipt");
      return reply && reply->token == TK_SYS_ACK;
    });
  }
  ~NetworkPrinterHost() { host.TearDown(); }
};

NetworkPrinterHost& network_printer() {
  static NetworkPrinterHost made;
  return made;
}

void BM_ReceiptThroughTheHostToTheNetworkPrinter(benchmark::State& state) {
  NetworkPrinterHost& p = network_printer();
  if (!p.ready) {
    state.SkipWithError("the host did not start");
    return;
  }
  const size_t before = p.printer.received().size();
  quenzo_bench::bus_clients(state, p.host.component_port, "Receipt", TK_PRN_PRINT, FM_STRING,
                            std::string(kReceipt, 'r'), TK_SYS_ACK);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReceipt));
  if (state.thread_index() == 0) {
    state.counters["wire_bytes_per_receipt"] =
        state.iterations() > 0 ? static_cast<double>(p.printer.received().size() - before) / state.iterations() : 0;
  }
}
BENCHMARK(BM_ReceiptThroughTheHostToTheNetworkPrinter)->UseRealTime();

void BM_ReceiptOnOneTcpConnection(benchmark::State& state) {
  periph_test::FakePrinter printer(0x16);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(printer.port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("no connection to the fake printer");
    if (fd >= 0) ::close(fd);
    return;
  }
  const std::string receipt(kReceipt, 'r');
  for (auto _ : state) {
    if (::send(fd, receipt.data(), receipt.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(receipt.size())) {
      state.SkipWithError("a send failed");
      break;
    }
  }
  const size_t sent = static_cast<size_t>(state.iterations()) * kReceipt;
  periph_test::eventually([&] { return printer.received().size() >= sent; });
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReceipt));
}
BENCHMARK(BM_ReceiptOnOneTcpConnection)->UseRealTime();

// One print of state.range(0) bytes per iteration into a drained FIFO.
void BM_ParallelPortIntoAFifo(benchmark::State& state) {
  quenzo_test::ScratchDir scratch("printers-bench");
  const std::string port = scratch.file("lp0");
  periph_test::FifoReader reader(port);
  void* handle = nullptr;
  drv_load("printer", "Kitchen", &handle);
  char text[PERIPH_TEXT_SIZE] = {};
  drv_param(handle, "Port", port.c_str(), text, sizeof(text));
  if (drv_start(handle, text, sizeof(text)) != 0) {
    state.SkipWithError(text);
    drv_unload(handle);
    return;
  }
  const std::string receipt(static_cast<size_t>(state.range(0)), 'k');
  double seconds = 0;
  for (auto _ : state) {
    char output[PERIPH_OUTPUT_SIZE];
    int32_t size = static_cast<int32_t>(receipt.size());
    int32_t output_size = sizeof(output);
    const auto begun = Clock::now();
    const int32_t rc = drv_command(handle, DRV_CMD_PRN_PRINT, receipt.data(), &size, output, &output_size);
    seconds += std::chrono::duration<double>(Clock::now() - begun).count();
    if (rc != 0) {
      state.SkipWithError("a print failed");
      break;
    }
  }
  drv_unload(handle);
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(receipt.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ceiling_Bps"] = 5000;
  state.counters["time_over_pacing"] = bytes > 0 ? seconds / (bytes * 200e-6) : 0;
}
BENCHMARK(BM_ParallelPortIntoAFifo)->Arg(1024)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
