#pragma once
// The steps of applying one node field's patch entries, shared by every generated applier. Each
// step changes the node's field and fills the entries of the same field in the inverse patch, so
// that the inverse, applied right after, puts the field back exactly as it was:
//
// - set, set or clear: the inverse sets the old value (or state) again.
// - map field (whole value, then `_minsert`, then `_mremove`): an inserted id that the map held
//   goes into the inverse's `_minsert` with its old item, a new id into its `_mremove`; a removed
//   id goes into the inverse's `_minsert` with the removed item. The inverse's `_minsert` keeps
//   the first item recorded for an id, so an id that one patch both inserts and removes comes
//   back with the item it had before the patch.
// - list field (`_linsert`, `_lremove` from the last listed index to the first, `_lappend`, then
//   the whole value): an insertion or append puts its index into the inverse's `_lremove`; the
//   removals go into the inverse's `_linsert` in the reverse order of removal, each at the index
//   it was taken from.
// - a field whose whole value is set together with operations, or a list field with both
//   removals and appends, gets an inverse that sets the whole collection as it was before the
//   patch, and nothing else: operation records would not undo such a mix exactly.
// - a list index outside the list at its turn (an insertion past the end, a removal at or past
//   the end) is skipped with a warning and recorded nowhere; patch records come from other
//   processes too, and a bad index must not take the store down.
//
// Values that enter the node are copies of the patch's values (the patch stays as it is, it is
// shared with other receivers); old values and removed items move into the inverse.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/store_core/set_or_clear.hpp"

namespace ostrel::store_core::patch_ops {

// Logs that the list operation `entry` ("AppPatch.audio_output_devices_lremove") was given an
// index outside a list of `length` items, and so was skipped.
void warn_index_out_of_range(std::string_view entry, std::uint32_t index, std::size_t length);

template <class T>
void set(T& field, const std::optional<T>& value, std::optional<T>& inverse) {
  if (!value) return;
  inverse = std::move(field);
  field = *value;
}

template <class T>
void set_or_clear(std::optional<T>& field, const SetOrClear<T>& value, SetOrClear<T>& inverse) {
  if (!value.is_set()) return;
  inverse = SetOrClear<T>(std::move(field));
  field = value.get();
}

template <class T>
void map_entries(std::map<std::string, T>& field, const std::optional<std::map<std::string, T>>& whole,
                 const std::map<std::string, T>& inserts, const std::vector<std::string>& removes,
                 std::optional<std::map<std::string, T>>& inverse_whole,
                 std::map<std::string, T>& inverse_inserts, std::vector<std::string>& inverse_removes) {
  const bool operations = !inserts.empty() || !removes.empty();
  if (whole) {
    inverse_whole = std::move(field);
    field = *whole;
    if (!operations) return;
    // The whole old map undoes everything: no records of the operations.
    for (const auto& [id, item] : inserts) field.insert_or_assign(id, item);
    for (const auto& id : removes) field.erase(id);
    return;
  }
  for (const auto& [id, item] : inserts) {
    auto it = field.find(id);
    if (it == field.end()) {
      inverse_removes.push_back(id);
      field.emplace(id, item);
      continue;
    }
    inverse_inserts.try_emplace(id, std::move(it->second));
    it->second = item;
  }
  for (const auto& id : removes) {
    auto it = field.find(id);
    if (it == field.end()) continue;
    // The first record of an id wins: an id inserted over an old item and then removed comes
    // back with the old item.
    inverse_inserts.insert(field.extract(it));
  }
}

namespace detail {

template <class T>
void list_operations(std::vector<T>& field, const std::vector<std::pair<std::uint32_t, T>>& inserts,
                     const std::vector<std::uint32_t>& removes, const std::vector<T>& appends,
                     std::vector<std::pair<std::uint32_t, T>>* inverse_inserts,
                     std::vector<std::uint32_t>* inverse_removes, std::string_view name) {
  if (!inserts.empty()) {
    for (const auto& [index, item] : inserts) {
      if (index > field.size()) {
        warn_index_out_of_range(std::string(name) + "_linsert", index, field.size());
        continue;
      }
      if (inverse_removes) inverse_removes->push_back(index);
      field.insert(field.begin() + static_cast<std::ptrdiff_t>(index), item);
    }
  }
  if (!removes.empty()) {
    std::vector<std::pair<std::uint32_t, T>> taken;
    for (auto it = removes.rbegin(); it != removes.rend(); ++it) {
      const std::uint32_t index = *it;
      if (index >= field.size()) {
        warn_index_out_of_range(std::string(name) + "_lremove", index, field.size());
        continue;
      }
      auto at = field.begin() + static_cast<std::ptrdiff_t>(index);
      if (inverse_inserts) taken.emplace_back(index, std::move(*at));
      field.erase(at);
    }
    // Put back in the reverse order of removal: each item then returns to the index it had when
    // it was taken out.
    if (inverse_inserts)
      inverse_inserts->insert(inverse_inserts->begin(), std::make_move_iterator(taken.rbegin()),
                              std::make_move_iterator(taken.rend()));
  }
  for (const auto& item : appends) {
    if (inverse_removes) inverse_removes->push_back(static_cast<std::uint32_t>(field.size()));
    field.push_back(item);
  }
}

}  // namespace detail

// `name` names the field for warnings ("AppPatch.audio_output_devices").
template <class T>
void list_entries(std::vector<T>& field, const std::vector<std::pair<std::uint32_t, T>>& inserts,
                  const std::vector<std::uint32_t>& removes, const std::vector<T>& appends,
                  const std::optional<std::vector<T>>& whole,
                  std::vector<std::pair<std::uint32_t, T>>& inverse_inserts,
                  std::vector<std::uint32_t>& inverse_removes, std::optional<std::vector<T>>& inverse_whole,
                  std::string_view name) {
  const bool operations = !inserts.empty() || !removes.empty() || !appends.empty();
  if (whole) {
    // The operations come first, but the whole value replaces what they leave.
    inverse_whole = std::move(field);
    field = *whole;
    return;
  }
  if (!removes.empty() && !appends.empty()) {
    // Appended indexes would be counted after the removals, reinserted items before them: the
    // whole old list undoes such a mix exactly.
    inverse_whole = field;
    detail::list_operations<T>(field, inserts, removes, appends, nullptr, nullptr, name);
    return;
  }
  if (operations) detail::list_operations<T>(field, inserts, removes, appends, &inverse_inserts, &inverse_removes, name);
}

}  // namespace ostrel::store_core::patch_ops
