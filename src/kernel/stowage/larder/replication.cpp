/*
 * The master's replication thread: the agents put every committed
 * transaction of a replicated database on the replication queue (one
 * Replicate document each); this thread sends each to the outside service
 * "Replicator" and waits for its TK_SYS_ACK, trying ten times. A
 * transaction refused ten times is dropped; ten tries without any answer
 * switch replication off for the rest of the process's life (the
 * transactions that follow are taken from the queue and dropped), since
 * the store then needs a restart to replicate again.
 */
#include <chrono>
#include <thread>

#include "kitbag/sys_log.h"
#include "larder.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/context.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

constexpr const char* kReplicator = "Replicator";
constexpr int kTries = 10;
constexpr int64_t kReplicateTimeout = 10'000'000;

// Sleeps about a second, in steps, until the shut-down begins.
void pause_unless_stopping(const LarderContext* ctx) {
  for (int i = 0; i < 10 && !ctx->stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Sends one transaction, at most ten times.
void forward(LarderContext* ctx, const void* data, int length) {
  bool answered = false;
  int status = 0;
  for (int retry = kTries; retry >= 1 && !ctx->stopping.load(); --retry) {
    const switchyard::MessagePtr reply(MB_EasySendMessage(ctx->bus, kReplicator, length, TK_REPLICATE, FM_XML, data,
                                                          kReplicateTimeout, &status, __FILE__, __LINE__));
    answered = reply != nullptr;
    if (!reply) {
      sys_log_error("Message bus failure during database transaction dispatch (status:%d) (retry:%d)", status, retry);
    } else if (reply->token != TK_SYS_ACK) {
      sys_log_error("Replication service failure (%s) (retry:%d)", MB_GetTokenName(reply->token), retry);
    } else {
      return;
    }
    if (retry > 1) pause_unless_stopping(ctx);
  }
  if (!answered && !ctx->stopping.load()) {
    sys_log_fatal(
        "** REPLICATION ERROR: Unable to contact 'Replicator' service. A STORE WIDE RESTART is required in order to "
        "get it working again. (status:%d) (retry:%d)",
        status, 0);
    ctx->replicationLost.store(1);
  }
}

}  // namespace

void replication_thread(LarderContext* ctx) {
  if (!ctx->replicationQueue) {
    sys_log_error("Replication queue was not defined.");
    return;
  }
  sys_log_debug("Replication thread started.");
  for (;;) {
    ConduitMessage* buffer = nullptr;
    if (conduit_get(ctx->replicationQueue, -1, &buffer) != 0) {
      conduit_release(buffer);
      break;
    }
    void* data = nullptr;
    int length = 0;
    conduit_message(buffer, &data, &length);
    if (!ctx->replicationLost.load() && data && length > 0) forward(ctx, data, length);
    conduit_release(buffer);
  }
  sys_log_debug("Replication thread finished.");
}

}  // namespace larder
