// The agent buffer's texts written and split, and the instance count read
// (stowage/persist_wire.h). Splitting works on the buffer's length, never
// past it, so a buffer without its terminating NUL is read safely.
#include <algorithm>
#include <cstdlib>

#include "stowage/persist_wire.h"

namespace persist {

// Packs request fields into one NUL-separated string and splits such strings again, for the
// instance count answer as well. agent_buffer puts the document behind the texts of agent_head,
// which must hold no NUL themselves, or later texts would shift. agent_texts returns views into
// the caller's bytes, so those bytes must outlive the result.
std::string agent_head(std::string_view id, std::string_view token, std::string_view seconds,
                       std::string_view milliseconds) {
  std::string head;
  head.reserve(id.size() + token.size() + seconds.size() + milliseconds.size() + 4);
  for (std::string_view text : {id, token, seconds, milliseconds}) {
    head += text;
    head += '\0';
  }
  return head;
}

std::string agent_buffer(std::string_view id, std::string_view token, std::string_view seconds,
                         std::string_view milliseconds, std::string_view document) {
  // Without a NUL, find gives npos and substr keeps the whole document.
  document = document.substr(0, document.find('\0'));
  std::string buffer;
  buffer.reserve(document.size() + token.size() + 64);
  buffer = agent_head(id, token, seconds, milliseconds);
  buffer += document;
  buffer += '\0';
  return buffer;
}

std::vector<std::string_view> agent_texts(std::string_view buffer, size_t most) {
  std::vector<std::string_view> texts;
  size_t start = 0;
  while (start < buffer.size() && texts.size() < most) {
    size_t end = buffer.find('\0', start);
    if (end == std::string_view::npos) end = buffer.size();
    texts.push_back(buffer.substr(start, end - start));
    // Steps over the NUL: "a\0\0b" gives "a", "" and "b", but "a\0" only "a", as start then equals
    // the size.
    start = end + 1;
  }
  return texts;
}

std::string instance_count_answer(const InstanceCount& answer) {
  std::string data = std::to_string(answer.count);
  for (const int instance : answer.listed) {
    data += '\0';
    data += std::to_string(instance);
  }
  return data;
}

InstanceCount read_instance_count(std::string_view data) {
  InstanceCount out;
  // n bytes hold at most n texts, so this limit cuts nothing off.
  const std::vector<std::string_view> texts = agent_texts(data, data.size() + 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    // The copy supplies the NUL that atoi needs and a view lacks.
    const int value = std::atoi(std::string(texts[i]).c_str());
    if (i == 0)
      out.count = value;
    else
      out.listed.push_back(value);
  }
  return out;
}

}  // namespace persist
