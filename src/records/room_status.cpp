#include "records/room_status.h"

#include <cstddef>
#include <utility>

namespace tvm::records {

namespace {

// The public view's room at `position`, or null. The view is built from the
// same configuration copy as the room list, so the position is the room's
// own entry even when ids repeat or rooms were reordered.
json::Document public_room_at(const json::Document& view, std::size_t position) {
  if (!view.is_object()) return nullptr;
  auto rooms = view.find("rooms");
  if (rooms == view.end() || !rooms->is_array() || position >= rooms->size()) return nullptr;
  return (*rooms)[position];
}

}  // namespace

json::Document write_room_runtime(const std::vector<Room>& rooms, const RoomRuntimeMap& runtimes,
                                  const json::Document& public_view) {
  json::Document entries = json::Document::array();
  for (std::size_t position = 0; position < rooms.size(); ++position) {
    const Room& room = rooms[position];
    auto found = runtimes.find(room.id);
    json::Document entry = json::Document::object();
    entry["cfg"] = public_room_at(public_view, position);
    entry["rt"] = found != runtimes.end() ? json::to_document(found->second)
                                          : json::to_document(new_room_runtime(room.id));
    entries.push_back(std::move(entry));
  }
  return entries;
}

json::Document write_conditions(const std::vector<Condition>& conditions) {
  return json::to_document(conditions);
}

}  // namespace tvm::records
