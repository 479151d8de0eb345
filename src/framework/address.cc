/*
 * Stores the address as a context value; adding a segment extends a copy in a derived context, so
 * the caller's own address stays unchanged.
 */
#include "framework/address.h"

namespace tessarune::framework {

namespace {
const ContextKey<Address> kAddressKey{"framework.address"};
}

Address address_of(const Context& ctx) {
  const Address* a = ctx.value(kAddressKey);
  return a ? *a : Address{};
}

Context with_address_segment(const Context& ctx, AddressSegment segment) {
  Address a = address_of(ctx);
  a.push_back(std::move(segment));
  return ctx.with_value(kAddressKey, std::move(a));
}

}  // namespace tessarune::framework
