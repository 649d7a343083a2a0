// The release feed's answer, read event by event: only the fields of a
// release record are kept, so reading it takes no more memory than they do.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/selfupdate/release.h"

namespace kelvrin::selfupdate {
namespace {

using Json = nlohmann::json;

// A SAX handler for the JSON parser. stack_ records which kind of container each open level is.
// slot_ records which wanted member the next value belongs to, and is kNone otherwise. Values are
// written straight into *out_, and failure_ keeps the first reason given. Members of skipped
// containers never match a slot, because key() only looks for names when the innermost container
// is the release or an asset.
class ReleaseReader : public nlohmann::json_sax<Json> {
 public:
  explicit ReleaseReader(ghRelease* out) : out_(out) {}

  const std::string& failure() const { return failure_; }

  // null is the only scalar passed with is_null set. A null member leaves its field empty, and a
  // bare top-level null gives an empty release.
  bool null() override { return Scalar(nullptr, true); }
  bool boolean(bool) override { return Scalar(nullptr, false); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, false); }
  bool string(string_t& text) override { return Scalar(&text, false); }
  bool binary(binary_t&) override { return Scalar(nullptr, false); }

  // At the top level an object is the release. Inside the asset list, an object is a new asset,
  // appended before any of its members arrive. An object in a wanted slot is a wrong kind; any
  // other object is skipped.
  bool start_object(std::size_t) override {
    if (stack_.empty()) return Enter(kRelease);
    if (stack_.back() == kAssets) {
      out_->Assets.emplace_back();
      return Enter(kAsset);
    }
    if (slot_ != kNone) return Wrong();
    return Enter(kSkipped);
  }
  // A top-level array, or an array directly inside assets, fails. A second "assets" member clears
  // the first one's list.
  bool start_array(std::size_t) override {
    if (stack_.empty()) return Fail("release is not an object");
    if (stack_.back() == kAssets) return Fail("asset is not an object");
    if (slot_ == kAssetList) {
      out_->Assets.clear();  // a repeated member: the last one counts
      return Enter(kAssets);
    }
    if (slot_ != kNone) return Wrong();
    return Enter(kSkipped);
  }
  // The slot is reset on every key, so a value never lands in the member before it. stack_ is not
  // empty here because keys only occur inside an object.
  bool key(string_t& name) override {
    slot_ = kNone;
    if (stack_.back() == kRelease) {
      if (name == "tag_name") slot_ = kTag;
      if (name == "assets") slot_ = kAssetList;
    } else if (stack_.back() == kAsset) {
      if (name == "name") slot_ = kAssetName;
      if (name == "browser_download_url") slot_ = kAssetURL;
    }
    return true;
  }
  bool end_object() override { return Leave(); }
  bool end_array() override { return Leave(); }
  // The position is the parser's byte count; "{nope" fails at byte 3.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return Fail("invalid JSON at byte " + std::to_string(position));
  }

 private:
  enum Container { kRelease, kAssets, kAsset, kSkipped };
  enum Slot { kNone, kTag, kAssetList, kAssetName, kAssetURL };

  bool Enter(Container c) {
    stack_.push_back(c);
    slot_ = kNone;
    return true;
  }
  // Closing any container also clears the slot, so the next value cannot land in a stale member.
  bool Leave() {
    stack_.pop_back();
    slot_ = kNone;
    return true;
  }
  // Only the first reason is kept, and false stops the parse.
  bool Fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }
  // A value of a kind its member does not take.
  bool Wrong() {
    if (slot_ == kAssetList) return Fail("assets is not an array");
    if (slot_ == kTag) return Fail("tag_name is not a string");
    return Fail(slot_ == kAssetName ? "asset name is not a string" : "asset browser_download_url is not a string");
  }
  // A bare top-level null is accepted; any other top-level scalar fails. Any scalar directly
  // inside assets, null included, is not an object. The slot is cleared before use, so each value
  // fills at most one field. A non-string in a wanted slot restores the slot so that Wrong can
  // name it. Assets.back() exists for the name and URL slots because key() sets them only inside
  // an asset, which start_object appended on entry.
  bool Scalar(string_t* text, bool is_null) {
    if (stack_.empty()) return is_null || Fail("release is not an object");
    if (stack_.back() == kAssets) return Fail("asset is not an object");
    Slot slot = slot_;
    slot_ = kNone;
    if (slot == kNone || is_null) return true;
    if (text == nullptr || slot == kAssetList) {
      slot_ = slot;
      return Wrong();
    }
    std::string* field = slot == kTag ? &out_->TagName
                         : slot == kAssetName ? &out_->Assets.back().Name
                                              : &out_->Assets.back().URL;
    *field = std::move(*text);
    return true;
  }

  ghRelease* out_;
  std::vector<Container> stack_;
  Slot slot_ = kNone;
  std::string failure_;
};

}  // namespace

// The handler's stack holds only one small enum per level, so the 100000-deep skipped member in
// the tests is read. Exceptions from the parser become errors. A false result without a reason of
// the handler's reads "invalid JSON".
Result<ghRelease> parseReleaseRecord(std::string_view body) {
  ghRelease rel;
  ReleaseReader reader(&rel);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception& e) {
    return Error(std::string("parsing release response: ") + e.what());
  }
  if (!ok) {
    return Error("parsing release response: " + (reader.failure().empty() ? "invalid JSON" : reader.failure()));
  }
  return rel;
}

}  // namespace kelvrin::selfupdate
