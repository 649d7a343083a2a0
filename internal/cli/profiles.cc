#include "internal/cli/profiles.h"

#include <nlohmann/json.hpp>

#include "internal/trustedfs/atomic_file.h"
#include "internal/trustedfs/in_place_write.h"
#include "internal/trustedfs/path_trust.h"
#include "internal/trustedfs/trusted_file.h"
#include "internal/config/config.h"
#include "internal/jsontext/json.h"
#include "internal/textfmt/controls.h"
#include "internal/textfmt/textfmt.h"
#include "internal/textfmt/wait_notice.h"

namespace kelvrin::cli {

Result<std::string> profileStorePath(const base::Environment& env) {
  std::string home = config::HomeDir(env);
  if (home.empty()) return Error::Wrap("resolving home dir", Error("$HOME is not defined"));
  return home + "/.kelvrin/profiles.json";
}

std::string encodeProfileStore(const profileStore& store) {
  jsontext::OrderedJson profiles = jsontext::OrderedJson::object();
  for (const auto& [name, p] : store.Profiles) {
    jsontext::OrderedJson entry = jsontext::OrderedJson::object();
    entry["name"] = p.Name;
    if (!p.Description.empty()) entry["description"] = p.Description;
    jsontext::OrderedJson values = jsontext::OrderedJson::object();
    for (const auto& [k, v] : p.Values) values[k] = v;
    entry["values"] = std::move(values);
    profiles[name] = std::move(entry);
  }
  jsontext::OrderedJson doc = jsontext::OrderedJson::object();
  doc["profiles"] = std::move(profiles);
  return jsontext::Encode(doc, {.indent = 2});
}

Result<profileStore> decodeProfileStore(std::string_view text) {
  auto doc = jsontext::Decode(text);
  if (!doc) return doc.error();
  profileStore store;
  if (doc->is_null()) return store;  // a document of null is an empty store
  if (!doc->is_object()) return Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into profileStore");
  auto it = doc->find("profiles");
  if (it == doc->end() || it->is_null()) return store;
  if (!it->is_object()) return Error("json: cannot unmarshal profiles");
  for (const auto& [name, entry] : it->items()) {
    if (entry.is_null()) {
      store.Profiles[name] = Profile{};
      continue;
    }
    if (!entry.is_object()) return Error("json: cannot unmarshal profile " + textfmt::Quote(name));
    Profile p;
    auto get_string = [&, &entry = entry](const char* key, std::string* out) -> Error {
      auto f = entry.find(key);
      if (f == entry.end() || f->is_null()) return Error();
      if (!f->is_string()) return Error(std::string("json: cannot unmarshal ") + key);
      *out = f->get<std::string>();
      return Error();
    };
    if (Error e = get_string("name", &p.Name)) return e;
    if (Error e = get_string("description", &p.Description)) return e;
    if (auto v = entry.find("values"); v != entry.end() && !v->is_null()) {
      if (!v->is_object()) return Error("json: cannot unmarshal values");
      for (const auto& [k, val] : v->items()) {
        if (!val.is_string()) return Error("json: cannot unmarshal value of " + textfmt::Quote(k));
        p.Values[k] = val.get<std::string>();
      }
    }
    store.Profiles[name] = std::move(p);
  }
  return store;
}

Result<profileStore> loadProfileStore(const base::Environment& env) {
  auto path = profileStorePath(env);
  if (!path) return path.error();
  // Profiles set options such as --base-url: a file that another user may
  // have written is refused before anything is read from it, and what is
  // not a regular file (a FIFO, which would hold the open up) is not read.
  // Read as every file the whole-file writer writes is read: one that a
  // save writing it in place left incomplete names the whole new content
  // kept beside it, and one still being written is read once it is whole.
  bool missing = false;
  auto data = trustedfs::ReadWrittenFile(*path, "reading profiles", [&]() -> Result<std::string> {
    trustedfs::TrustedReadFailure failure;
    auto read = trustedfs::ReadTrustedFile(*path, &failure);
    missing = failure == trustedfs::TrustedReadFailure::kMissing;
    if (read.ok() || missing) return read.ok() ? std::move(*read) : std::string();
    if (failure == trustedfs::TrustedReadFailure::kUntrusted && !read.error().Is(trustedfs::ErrWritableByOthers())) {
      // Profiles are kept under HOME alone: root running with another
      // user's HOME (sudo without -H) is told to run with its own.
      return Error::WithCause("reading profiles: " + read.error().message() + "; " + trustedfs::OwnHomeRemedy() +
                                  ", where your own profiles are kept",
                              read.error());
    }
    return Error::Wrap("reading profiles", read.error());
  }, trustedfs::ReadWait{.on_wait = textfmt::WaitingNotice("kelvrin", *path)});
  if (!data.ok()) return data.error();
  if (missing) return profileStore{};
  auto store = decodeProfileStore(*data);
  if (!store) return Error::Wrap("parsing profiles", store.error());
  return store;
}

Error saveProfileStore(const profileStore& store, const base::Environment& env) {
  auto path = profileStorePath(env);
  if (!path) return path.error();
  std::string data = encodeProfileStore(store);
  // Not on a way that another user can change, nor through a link to what
  // is not a regular file: the folders (a home folder that does not exist
  // yet too) are made in the walk, from the folder before each. Written
  // beside the file and renamed over it: a failed save leaves the previous
  // profiles in place (and the write removes what killed saves left). A
  // link at the name (into a dotfiles folder, say) stays, and the file it
  // names is what is written, as for the configuration.
  trustedfs::AtomicWriteOptions how;
  how.make_folders = 0700;
  Error err = trustedfs::WriteFileAtomic(*path, data, 0600, how);
  if (err && err.message().starts_with("mkdir ")) return Error::Wrap("creating state dir", err);
  if (err && !err.message().starts_with("rename ")) return Error::Wrap("writing profiles", err);
  return err;
}

Result<std::optional<Profile>> GetProfile(std::string_view name, const base::Environment& env) {
  auto store = loadProfileStore(env);
  if (!store) return store.error();
  auto it = store->Profiles.find(std::string(name));
  if (it == store->Profiles.end()) return std::optional<Profile>();
  return std::optional<Profile>(it->second);
}

std::vector<std::string> ListProfileNames(const base::Environment& env) {
  std::vector<std::string> names;
  auto store = loadProfileStore(env);
  if (!store) return names;
  for (const auto& [name, p] : store->Profiles) names.push_back(name);
  return names;
}

Error ApplyProfileToFlags(command::Command& cmd, const std::optional<Profile>& profile) {
  if (!profile || profile->Values.empty()) return Error();
  for (const auto& [name, value] : profile->Values) {
    if (name == "profile" || name == "config" || name == "help") continue;
    command::Flag* f = cmd.Flags().Lookup(name);
    if (f == nullptr) f = cmd.InheritedFlags().Lookup(name);
    if (f == nullptr || f->changed()) continue;
    if (Error err = f->SetValue(value)) {
      return Error::WithCause("applying profile value " + name + "=" + textfmt::Quote(value) + ": " + err.message(),
                              err);
    }
  }
  return Error();
}

}  // namespace kelvrin::cli
