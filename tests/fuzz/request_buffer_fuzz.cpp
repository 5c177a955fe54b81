/*
 * The agent's request buffer: split, token name, Request document and its
 * elements, with no SQL. The result must be one of the three outcomes,
 * every view must lie inside the buffer, and what was read must agree with
 * the split (five texts for a document, a token number only for a name the
 * table knows).
 */
#include <apr_pools.h>

#include <string>

#include "fuzz_support.h"
#include "request.h"
#include "switchyard/tokens.h"

namespace {

bool inside(std::string_view view, const std::string& buffer) {
  return view.empty() || (view.data() >= buffer.data() && view.data() + view.size() <= buffer.data() + buffer.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the input's bytes, so a read past its end is seen.
  const std::string buffer(reinterpret_cast<const char*>(data), size);
  apr_pool_t* pool = nullptr;
  FUZZ_CHECK(apr_pool_create(&pool, nullptr) == APR_SUCCESS, "pool");
  scullery::ReadRequest request;
  const auto result = scullery::read_request_buffer(pool, std::span<const char>(buffer.data(), buffer.size()), request);
  FUZZ_CHECK(request.texts >= 0 && request.texts <= scullery::kMaxBufferTexts, "%d texts", request.texts);
  for (const std::string_view view :
       {request.id, request.token_name, request.seconds, request.milliseconds, request.document}) {
    FUZZ_CHECK(inside(view, buffer), "a view outside the buffer");
  }
  switch (result) {
    case scullery::ReadResult::too_few_texts:
      FUZZ_CHECK(request.texts < scullery::kRequestTexts, "refused with %d texts", request.texts);
      break;
    case scullery::ReadResult::bad_document:
      FUZZ_CHECK(request.texts >= scullery::kRequestTexts && request.parse_status != 0, "bad document with status 0");
      FUZZ_CHECK(request.parse_error.size() <= scullery::kParserErrorMax, "error text of %zu characters",
                 request.parse_error.size());
      break;
    case scullery::ReadResult::ok: {
      FUZZ_CHECK(request.texts >= scullery::kRequestTexts, "read with %d texts", request.texts);
      if (request.token != 0) {
        const std::string name(request.token_name);
        FUZZ_CHECK(MB_GetTokenByName(name.c_str()) == request.token, "token %d for another name", request.token);
      }
      for (const auto& statement : request.statements) FUZZ_CHECK(!statement.empty(), "an empty STMT kept");
      for (const auto* element : {&request.connid, &request.timeout, &request.component, &request.procname}) {
        FUZZ_CHECK(!element->has_value() || !(*element)->empty(), "an element without text kept");
      }
      for (const auto& [name, value] : request.params) {
        FUZZ_CHECK(!name.empty() && !value.empty(), "a PROCPARAM without name or text kept");
      }
      break;
    }
    default:
      FUZZ_CHECK(false, "unknown result %d", static_cast<int>(result));
  }
  apr_pool_destroy(pool);
  return 0;
}
