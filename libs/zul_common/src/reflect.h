// Field lists of plain records, walked by the generic JSON and TOML codecs.
//
// A record declares its fields once, in declared order:
//     struct Socks5Server {
//       std::string proxy, username, password;
//       static constexpr auto fields() {
//         return std::make_tuple(zul_common::field("proxy", &Socks5Server::proxy),
//                                zul_common::field("username", &Socks5Server::username),
//                                zul_common::field("password", &Socks5Server::password));
//       }
//     };
// Codecs, equality and copies then follow from that one list.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace zul_common {

template <class Class, class Member>
struct Field {
  using class_type = Class;
  using member_type = Member;
  std::string_view name;
  Member Class::*ptr;

  Member& get(Class& obj) const { return obj.*ptr; }
  const Member& get(const Class& obj) const { return obj.*ptr; }
};

template <class Class, class Member>
constexpr Field<Class, Member> field(std::string_view name, Member Class::*ptr) {
  return Field<Class, Member>{name, ptr};
}

template <class T>
concept Reflected = requires { T::fields(); };

template <Reflected T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

// Calls f(field) for each field descriptor, in declared order.
template <Reflected T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, T::fields());
}

// Calls f(field, index) for each field; stops early when f returns false.
template <Reflected T, class F>
constexpr bool for_each_field_until(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto fs = T::fields();
    return (f(std::get<I>(fs), I) && ...);
  }(std::make_index_sequence<field_count<T>()>());
}

// Field-by-field equality, for records that declare their fields.
template <Reflected T>
bool fields_equal(const T& a, const T& b) {
  bool equal = true;
  for_each_field<T>([&](const auto& f) { equal = equal && f.get(a) == f.get(b); });
  return equal;
}

}  // namespace zul_common
