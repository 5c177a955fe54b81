/*
 * The helper process of the queue tests. It opens one queue (owner 0, no
 * reset, so it never empties a queue the test made) and does what its
 * command line says, then exits with a status the test checks. It lives at
 * most 30 seconds (an alarm ends it), so a test never waits on it forever.
 *
 *   conduit_helper put NAME COUNT SIZE SEED   put COUNT messages of SIZE bytes
 *   conduit_helper get NAME COUNT SIZE SEED   get and check COUNT such messages
 *   conduit_helper fill NAME                  put 1-byte messages until refused;
 *                                             exits with the number put, prints the last error
 *   conduit_helper signal NAME                signal the queue once
 *   conduit_helper wait NAME                  print "ready", then one get:
 *                                             exit 0 for "wake", 14 when signaled
 *   conduit_helper echo IN OUT                get from IN and put on OUT until IN is signaled
 *   conduit_helper hold NAME                  create the queue, put one message,
 *                                             print "ready" and sleep until killed
 *   conduit_helper lock NAME                  take the queue's lock, print "ready"
 *                                             and sleep until killed
 *
 * Message i of a seeded run holds its index in its first 4 bytes and then
 * the bytes (seed + i + offset) & 0xFF, so order and content can be checked.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conduit/conduit.h"
#include "queue.h"

namespace {

constexpr int kFailed = 100;  // exit status for an unexpected failure

std::vector<unsigned char> make_message(int index, int size, int seed) {
  std::vector<unsigned char> data(static_cast<size_t>(size));
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>((seed + index + k) & 0xFF);
  if (size >= 4) std::memcpy(data.data(), &index, 4);
  return data;
}

ConduitQueue* open_queue(const char* name) {
  ConduitQueue* queue = nullptr;
  char error[256] = "";
  const int rc = conduit_initialize(name, 0, 0, &queue, error, sizeof(error));
  if (rc != 0) {
    std::printf("open %s failed %d: %s\n", name, rc, error);
    std::exit(kFailed);
  }
  return queue;
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  alarm(30);
  if (argc < 3) return kFailed;
  const std::string command = argv[1];
  ConduitQueue* queue = open_queue(argv[2]);
  int status = 0;

  if ((command == "put" || command == "get") && argc == 6) {
    const int count = std::atoi(argv[3]);
    const int size = std::atoi(argv[4]);
    const int seed = std::atoi(argv[5]);
    for (int i = 0; i < count && status == 0; ++i) {
      const std::vector<unsigned char> expected = make_message(i, size, seed);
      if (command == "put") {
        const int rc = conduit_put(queue, expected.data(), size);
        if (rc != 0) status = kFailed + 1;
        continue;
      }
      ConduitMessage* message = nullptr;
      const int rc = conduit_get(queue, -1, &message);
      if (rc != 0) {
        status = kFailed + 2;
        continue;
      }
      void* data = nullptr;
      int length = 0;
      conduit_message(message, &data, &length);
      if (length != size || std::memcmp(data, expected.data(), expected.size()) != 0) status = kFailed + 3;
      conduit_release(message);
    }
  } else if (command == "fill") {
    const unsigned char byte = 'x';
    int count = 0;
    while (count < 1000 && conduit_put(queue, &byte, 1) == 0) ++count;
    const char* error = conduit_error_message(queue);
    std::printf("%s\n", error ? error : "");
    status = count;
  } else if (command == "signal") {
    status = conduit_signal(queue);
  } else if (command == "wait") {
    ready();
    ConduitMessage* message = nullptr;
    const int rc = conduit_get(queue, -1, &message);
    if (rc == 0) {
      void* data = nullptr;
      int length = 0;
      conduit_message(message, &data, &length);
      status = (length == 4 && std::memcmp(data, "wake", 4) == 0) ? 0 : kFailed + 3;
      conduit_release(message);
    } else {
      status = rc;
    }
  } else if (command == "echo" && argc == 4) {
    ConduitQueue* out = open_queue(argv[3]);
    for (;;) {
      ConduitMessage* message = nullptr;
      const int rc = conduit_get(queue, -1, &message);
      if (rc == CONDUIT_SIGNALED) break;
      if (rc != 0) {
        status = kFailed + 2;
        break;
      }
      void* data = nullptr;
      int length = 0;
      conduit_message(message, &data, &length);
      const int put = conduit_put(out, data, length);
      conduit_release(message);
      if (put != 0) {
        status = kFailed + 1;
        break;
      }
    }
    conduit_finalize(out);
  } else if (command == "lock") {
    queue->object->lock();
    ready();
    for (;;) pause();
  } else if (command == "hold") {
    if (conduit_put(queue, "held", 4) != 0) return kFailed + 1;
    ready();
    for (;;) pause();
  } else {
    status = kFailed;
  }
  conduit_finalize(queue);
  return status;
}
