/*
 * Decodes the protobuf form of a CertificateSigningRequest into the few JSON fields an approval
 * needs. Fields walks one message and hands each field to a callback; nested messages are read by
 * starting another Fields on the bytes of the outer one. A callback that returns false stops its
 * walk, so an error deep inside travels up through every level and ends as nullopt. Unknown fields
 * are passed over.
 */
#include "fakes/kube/protobuf.h"

#include <cstdint>
#include <functional>

#include "kube/json_fields.h"

namespace morwick::fakes::kube {
namespace {

using nlohmann::json;

// Walks the fields of one message; `on_field` gets the number and, for
// length-delimited fields, the bytes (varints come as their value).
class Fields {
 public:
  // Keeps a view, not a copy: the bytes must outlive the walk. Each() consumes the view, so an
  // instance is good for one pass.
  explicit Fields(std::string_view data) : data_(data) {}

  // False when the message is malformed.
  bool Each(
      const std::function<bool(int field, std::string_view bytes, uint64_t value)>& on_field) {
    while (!data_.empty()) {
      uint64_t key;
      if (!Varint(key)) return false;
      // The key holds the field number above three bits of wire type: 0x1A is 26, so field 3 (26
      // >> 3) and type 2 (26 & 7).
      const int field = static_cast<int>(key >> 3);
      switch (key & 7) {
        case 0: {
          uint64_t v;
          if (!Varint(v) || !on_field(field, {}, v)) return false;
          break;
        }
        // Fixed-width values are stepped over without calling on_field, since no caller here reads
        // one.
        case 1:
          if (data_.size() < 8) return false;
          data_.remove_prefix(8);
          break;
        case 5:
          if (data_.size() < 4) return false;
          data_.remove_prefix(4);
          break;
        case 2: {
          uint64_t n;
          // The length comes from the input, so it is compared with what is left before the bytes
          // are cut out.
          if (!Varint(n) || n > data_.size()) return false;
          if (!on_field(field, data_.substr(0, n), 0)) return false;
          data_.remove_prefix(n);
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

 private:
  bool Varint(uint64_t& out) {
    out = 0;
    // Seven bits per byte, lowest group first: 0x88 0x27 gives 8 + (39 << 7) = 5000. The shift
    // limit allows ten bytes at most; a longer varint, or input that ends early, is malformed.
    for (int shift = 0; shift < 64 && !data_.empty(); shift += 7) {
      const uint8_t b = static_cast<uint8_t>(data_.front());
      data_.remove_prefix(1);
      out |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  std::string_view data_;
};

std::optional<std::string> Time(std::string_view bytes) {
  int64_t seconds = 0;
  // Only field 1 is used. Without it the result is the epoch, which is why Condition checks for
  // empty bytes itself.
  if (!Fields(bytes).Each([&](int f, std::string_view, uint64_t v) {
        if (f == 1) seconds = static_cast<int64_t>(v);
        return true;
      })) {
    return std::nullopt;
  }
  return morwick::kube::FormatTime(base::TimePoint(std::chrono::seconds(seconds)));
}

std::optional<json> Condition(std::string_view bytes) {
  json c = json::object();
  const bool ok = Fields(bytes).Each([&](int f, std::string_view b, uint64_t) {
    static const char* const kNames[] = {
        nullptr, "type", "reason", "message", "lastUpdateTime", "lastTransitionTime", "status"};
    // Keeps the index inside kNames, whose positions are the field numbers.
    if (f < 1 || f > 6) return true;
    if (f == 4 || f == 5) {
      std::optional<std::string> t = Time(b);
      if (!t) return false;
      if (!b.empty()) c[kNames[f]] = *t;  // an empty message is the zero (unset) time
      return true;
    }
    c[kNames[f]] = std::string(b);
    return true;
  });
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace

std::optional<json> DecodeProtobufCsr(std::string_view body) {
  // The explicit length keeps the trailing NUL in the prefix; without it the view would end after
  // "k8s".
  static constexpr std::string_view kMagic("k8s\0", 4);
  if (!body.starts_with(kMagic)) return std::nullopt;
  std::string_view raw;
  if (!Fields(body.substr(4)).Each([&](int f, std::string_view b, uint64_t) {
        // The object itself is nested in this field of the envelope. If the field is missing, raw
        // stays empty and the result has no name, which Store::Update answers with 400.
        if (f == 2) raw = b;
        return true;
      })) {
    return std::nullopt;
  }
  // The same shape as a JSON body, so Store::Update can read the name, resourceVersion and
  // conditions from it. Both containers exist even when the message leaves them out.
  json out = {{"metadata", json::object()}, {"status", {{"conditions", json::array()}}}};
  const bool ok = Fields(raw).Each([&](int f, std::string_view b, uint64_t) {
    if (f == 1) {
      return Fields(b).Each([&](int mf, std::string_view mb, uint64_t) {
        if (mf == 1) out["metadata"]["name"] = std::string(mb);
        if (mf == 6) out["metadata"]["resourceVersion"] = std::string(mb);
        return true;
      });
    }
    if (f == 3) {
      return Fields(b).Each([&](int sf, std::string_view sb, uint64_t) {
        if (sf != 1) return true;
        std::optional<json> c = Condition(sb);
        if (!c) return false;
        out["status"]["conditions"].push_back(*c);
        return true;
      });
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace morwick::fakes::kube
