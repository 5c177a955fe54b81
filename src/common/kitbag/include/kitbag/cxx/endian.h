/*
 * C++ only: fixed-width integers in a given byte order over byte buffers.
 *
 * load_le16/32/64 and load_be16/32/64 read an integer from the first bytes
 * of a byte range (a std::span, std::array, std::vector, std::string_view
 * ... of char, signed/unsigned char, uint8_t or std::byte) or from a byte
 * pointer; store_le.../store_be... write one there. A range must hold at
 * least the integer's width (an assertion in debug builds; the callers
 * frame fixed-size headers); a pointer must point at that many bytes. The
 * result is the same on any host byte order and no alignment is needed.
 * Pure functions, any thread.
 */
#ifndef KITBAG_CXX_ENDIAN_H
#define KITBAG_CXX_ENDIAN_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <type_traits>

namespace kitbag {
namespace endian_detail {

template <typename B>
concept Byte = sizeof(B) == 1 && (std::is_integral_v<B> || std::is_same_v<B, std::byte>);

template <typename R>
concept ByteRange = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                    Byte<std::remove_cv_t<std::ranges::range_value_t<R>>>;

template <typename U, bool kBig, typename B>
constexpr U load(const B* bytes) {
  U value = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[kBig ? i : sizeof(U) - 1 - i]);
    value = static_cast<U>((value << 8) | U{byte});
  }
  return value;
}

template <typename U, bool kBig, typename B>
constexpr void store(B* bytes, U value) {
  for (size_t i = 0; i < sizeof(U); ++i) {
    const auto byte = static_cast<unsigned char>(value >> (8 * i));
    bytes[kBig ? sizeof(U) - 1 - i : i] = static_cast<B>(byte);
  }
}

template <typename U, bool kBig, ByteRange R>
constexpr U load_range(R&& bytes) {
  assert(std::ranges::size(bytes) >= sizeof(U));
  return load<U, kBig>(std::ranges::data(bytes));
}

template <typename U, bool kBig, ByteRange R>
constexpr void store_range(R&& bytes, U value) {
  assert(std::ranges::size(bytes) >= sizeof(U));
  store<U, kBig>(std::ranges::data(bytes), value);
}

}  // namespace endian_detail

#define KITBAG_ENDIAN_PAIR(name, U, big)                                                      \
  template <endian_detail::ByteRange R>                                                       \
  constexpr U load_##name(R&& bytes) {                                                        \
    return endian_detail::load_range<U, big>(bytes);                                          \
  }                                                                                           \
  template <endian_detail::Byte B>                                                            \
  constexpr U load_##name(const B* bytes) {                                                   \
    return endian_detail::load<U, big>(bytes);                                                \
  }                                                                                           \
  template <endian_detail::ByteRange R>                                                       \
  constexpr void store_##name(R&& bytes, U value) {                                           \
    endian_detail::store_range<U, big>(bytes, value);                                         \
  }                                                                                           \
  template <endian_detail::Byte B>                                                            \
  constexpr void store_##name(B* bytes, U value) {                                            \
    endian_detail::store<U, big>(bytes, value);                                               \
  }

KITBAG_ENDIAN_PAIR(le16, uint16_t, false)
KITBAG_ENDIAN_PAIR(le32, uint32_t, false)
KITBAG_ENDIAN_PAIR(le64, uint64_t, false)
KITBAG_ENDIAN_PAIR(be16, uint16_t, true)
KITBAG_ENDIAN_PAIR(be32, uint32_t, true)
KITBAG_ENDIAN_PAIR(be64, uint64_t, true)

#undef KITBAG_ENDIAN_PAIR

}  // namespace kitbag

#endif
