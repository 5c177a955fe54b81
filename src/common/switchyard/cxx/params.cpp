/*
 * Parameter lists read and built for the C++ callers. Splitting follows
 * MB_Data2ParamEx's rule and never reads past the counted size (a text
 * still open at the end is cut there, as the NUL the bus keeps after every
 * payload cuts it).
 */
#include "switchyard/cxx/params.h"

#include <limits>
#include <string_view>

namespace switchyard {

namespace {

ParamValues split(const char* data, int32_t size, size_t most) {
  ParamValues texts;
  if (!data || size <= 0) return texts;
  const std::string_view payload(data, static_cast<size_t>(size));
  size_t start = 0;
  while (start < payload.size() && texts.size() < most) {
    const size_t end = payload.find('\0', start);
    if (end == std::string_view::npos) {
      texts.emplace_back(payload.substr(start));
      break;
    }
    texts.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

}  // namespace

ParamValues read_buffer_params(const char* data, int32_t size, size_t count) {
  ParamValues texts = split(data, size, count);
  texts.resize(count);
  return texts;
}

ParamValues read_buffer_params(const char* data, int32_t size) {
  return split(data, size, std::numeric_limits<size_t>::max());
}

ParamValues read_params(const MB_Message* message, size_t count) {
  return message ? read_buffer_params(message->data, message->size, count) : ParamValues(count);
}

ParamValues read_params(const MB_Message* message) {
  return message ? read_buffer_params(message->data, message->size) : ParamValues();
}

size_t param_count(const ParamValues& values) {
  size_t count = 0;
  while (count < values.size() && values[count]) ++count;
  return count;
}

ParamList& ParamList::add(std::string_view text) {
  data_.append(text);
  data_.push_back('\0');
  ++count_;
  return *this;
}

}  // namespace switchyard
