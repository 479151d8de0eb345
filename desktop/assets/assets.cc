/*
 * Hands out the compiled-in icon as a view over its constant bytes; nothing is copied or freed.
 */
#include "desktop/assets/assets.h"

#include <cstddef>

namespace tessarune::desktop::assets {
namespace detail {
extern const unsigned char kIconPng[];
extern const size_t kIconPng_size;
}  // namespace detail

std::span<const unsigned char> Icon() {
  return {detail::kIconPng, detail::kIconPng_size};
}

}  // namespace tessarune::desktop::assets
