/*
 * C++ only: parameter lists (FM_PARAM) read into texts and built by an
 * appender.
 *
 * On the wire a list is its texts, each ended by one NUL; the size may or
 * may not count the last NUL. Reading splits a payload as MB_Data2ParamEx
 * does: a text starts at offset 0 and after every NUL inside the counted
 * size, so "a\0\0b" holds "a", "" and "b", "a\0" holds only "a", and an
 * empty payload holds no text at all. A text asked for beyond the last one
 * found is missing (no value), which is not the same as an empty text.
 * The appender writes each text and one NUL; a text that holds a NUL
 * itself therefore reads back as two texts, as on the wire.
 * Everything here works on the caller's objects; any thread.
 */
#ifndef SWITCHYARD_CXX_PARAMS_H
#define SWITCHYARD_CXX_PARAMS_H

#include <stdint.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "switchyard/message.h"

namespace switchyard {

using ParamValues = std::vector<std::optional<std::string>>;

// The texts of the payload `size` bytes at `data` (NULL or a size of 0 or
// less hold none), copied. With `count` the result has exactly `count`
// slots: the first texts in order, then missing values; without it, every
// text found.
ParamValues read_buffer_params(const char* data, int32_t size, size_t count);
ParamValues read_buffer_params(const char* data, int32_t size);
// The same for a message's payload (NULL holds none).
ParamValues read_params(const MB_Message* message, size_t count);
ParamValues read_params(const MB_Message* message);
// The texts present in `values`: the slots before the first missing one.
size_t param_count(const ParamValues& values);

// Builds a list text by text.
class ParamList {
 public:
  // Appends the text and one NUL; a NULL text is appended as an empty one.
  ParamList& add(std::string_view text);
  ParamList& add(const char* text) { return add(text ? std::string_view(text) : std::string_view()); }

  // The list with a NUL after every text ("a\0b\0"); empty without texts.
  const std::string& terminated() const { return data_; }
  // The list without the NUL after the last text ("a\0b"), the form whose
  // size does not count it; empty without texts.
  std::string_view joined() const {
    return data_.empty() ? std::string_view() : std::string_view(data_).substr(0, data_.size() - 1);
  }
  // Texts appended.
  size_t count() const { return count_; }

 private:
  std::string data_;
  size_t count_ = 0;
};

}  // namespace switchyard

#endif
