/*
 * The persistence component's routing step: read_routed_request of the
 * input's document (after a byte choosing the token and one the number of
 * agents) must return 0 with an agent in range or none, or one of its
 * statuses. The buffer built for the agent must split into the texts it
 * was built from, and the agent must read the same document from it the
 * way the routing step did (well-formed or not, COMPONENT, PROCNAME).
 */
#include <apr_pools.h>

#include <string>

#include "fuzz_support.h"
#include "larder.h"
#include "request.h"
#include "switchyard/tokens.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int32_t kTokens[] = {TK_PERSIST_QUERYEXEC, TK_PERSIST_PROCEXEC, TK_PERSIST_SCRIPTEXEC,
                                        TK_PERSIST_CONNALLOC};
  const int32_t token = kTokens[data[0] % 4];
  const int instances = 1 + data[1] % 8;
  // Exactly the document's bytes, so a read past its end is seen.
  const std::string document(reinterpret_cast<const char*>(data + 2), size - 2);

  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  larder::RoutedRequest routed;
  const int status = larder::read_routed_request(pool, document, token, instances, routed);
  FUZZ_CHECK(status == 0 || status == 12 || status == 22 || status == 20014, "status %d", status);
  if (status == 0) {
    FUZZ_CHECK(routed.agent >= -1 && routed.agent < instances, "agent %d of %d", routed.agent, instances);
    if (token != TK_PERSIST_PROCEXEC) FUZZ_CHECK(routed.procedure.empty(), "a procedure for another token");
  }

  const char* token_name = MB_GetTokenName(token);
  const std::string buffer = larder::request_buffer(4242, token_name, 1700000000, 999, document);
  const std::string sent = document.substr(0, document.find('\0'));
  const auto texts = larder::split_buffer(buffer);
  FUZZ_CHECK(texts.size() == 5 && texts[0] == "4242" && texts[1] == token_name && texts[2] == "1700000000" &&
                 texts[3] == "999" && texts[4] == sent,
             "the buffer splits into %zu other texts", texts.size());

  scullery::ReadRequest request;
  const auto read = scullery::read_request_buffer(pool, std::span<const char>(buffer.data(), buffer.size()), request);
  FUZZ_CHECK(read != scullery::ReadResult::too_few_texts && request.texts == 5 && request.id == "4242" &&
                 request.token == token && request.document == sent,
             "the agent reads %d other texts", request.texts);
  // Where the routing step read the whole document (no NUL cut it), the
  // agent must agree with it.
  if (sent.size() == document.size() && status != 12 && status != 22) {
    FUZZ_CHECK((status == 0) == (read == scullery::ReadResult::ok), "routing status %d, agent result %d", status,
               static_cast<int>(read));
    if (status == 0) {
      FUZZ_CHECK(request.component.value_or("") == routed.component, "COMPONENT read apart");
      if (token == TK_PERSIST_PROCEXEC) FUZZ_CHECK(request.procname.value_or("") == routed.procedure, "PROCNAME read apart");
    }
  }
  apr_pool_destroy(pool);
  return 0;
}
