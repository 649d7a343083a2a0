/*
 * Carries out a staging helper plan against the management service and fills a receipt that says
 * what a person must still do. The receipt's standard actions are set first, then the state file
 * is locked and loaded. Only then is the client obtained and the app adopted, created or taken
 * from the state. The desired changes are patched and read back. Every write goes through a helper
 * that builds its approval from BaseApproval. The one State object is saved with saveState before
 * each service call that changes something and after its outcome, so an interrupted run resumes
 * from the last checkpoint.
 */
#include "internal/onboarding/provision.h"

#include "internal/trustedfs/file_lock.h"
#include "internal/onboarding/state.h"
#include "internal/onboarding/validate.h"

namespace kelvrin::onboarding {
namespace {

// An absent identifier counts as null, the same convention desiredChanges uses for its before
// values, so a change recorded with a null before matches an app that lacks the field.
bool SameValue(const AppConfig& app, const std::string& identifier, const Value& expected) {
  auto it = app.fields.find(identifier);
  Value current = it == app.fields.end() ? Value(nullptr) : it->second;
  return current == expected;
}

// Binds every approval to the setup id, plan digest, workspace and environment, so a person
// approves this exact plan; callers add the app id, name or changes of their operation.
Approval BaseApproval(const Plan& plan, const std::string& digest, std::string_view operation) {
  Approval a;
  a.setup_id = plan.setup_id;
  a.plan_sha256 = digest;
  a.workspace_id = plan.workspace_id;
  a.environment = plan.environment;
  a.operation = std::string(operation);
  return a;
}

// False when general.name is absent or not a string, so an unnamed app never matches a reviewed
// name.
bool NameIs(const AppConfig& app, const std::string& name) {
  auto it = app.fields.find("general.name");
  return it != app.fields.end() && it->second.is_string() &&
         it->second.get_ref<const std::string&>() == name;
}

// An interrupted creation resolved by adopting the app the user names,
// once its name is the reviewed one and the adoption is approved.
Error adoptApp(Management& client, const Plan& plan, const std::string& digest, const Approver& approve,
               std::string_view adopt_app_id, const std::string& state_path, State& state) {
  // The name is checked before the approver is asked, so a mismatched app never reaches the
  // person.
  auto adopted = client.GetApp(plan.workspace_id, adopt_app_id);
  if (!adopted.ok()) return adopted.error();
  if (!NameIs(*adopted, plan.app.name)) {
    return Error("adopted app name does not match the reviewed creation");
  }
  Approval a = BaseApproval(plan, digest, "adopt");
  a.app_id = std::string(adopt_app_id);
  a.name = plan.app.name;
  if (!approve(a)) return Error("adoption was not approved");
  // The app id is taken only after approval; once it is set, Provision skips createApp.
  state.app_id = std::string(adopt_app_id);
  state.phase = std::string(phase::kAppSelected);
  return saveState(state_path, state);
}

// The app created once approved, its pending creation saved before it is
// sent and its outcome after: a creation that may have reached the service
// is never sent again.
Error createApp(Management& client, const Plan& plan, const std::string& digest, const Approver& approve,
                const std::string& state_path, State& state) {
  Approval a = BaseApproval(plan, digest, "create");
  a.name = plan.app.name;
  if (!approve(a)) return Error("creation was not approved");
  // Saved before sending: a crash during CreateApp leaves a pending phase that later runs route to
  // reconciliation, not to a second creation.
  state.phase = std::string(phase::kCreatePending);
  if (Error e = saveState(state_path, state)) return e;
  auto created = client.CreateApp(plan.workspace_id, plan.app.name);
  if (!created.ok()) {
    const auto* op = created.error().As<OperationError>();
    // Only an OperationError marked certain returns to PREPARED and allows a retry; any other
    // error becomes CREATE_UNCERTAIN. For example, AUTHENTICATION_FAILED (certain) gives PREPARED,
    // while API_REQUEST_FAILED (uncertain) gives CREATE_UNCERTAIN.
    state.phase = std::string(op != nullptr && !op->uncertain ? phase::kPrepared
                                                              : phase::kCreateUncertain);
    if (Error e = saveState(state_path, state)) return e;
    return created.error();
  }
  // The saved phase is still CREATE_PENDING here, so the next run asks for an adoption.
  if (!validID(*created)) {
    return Error("creation returned no valid app id; reconcile before resuming");
  }
  state.app_id = *created;
  state.phase = std::string(phase::kAppSelected);
  return saveState(state_path, state);
}

// The reviewed changes written once approved, only while the app still
// holds the values they were reviewed against, then read back.
Error patchApp(Management& client, const Plan& plan, const std::string& digest, const Approver& approve,
               const AppConfig& app, const std::vector<Change>& changes, const std::string& state_path,
               State& state) {
  Approval a = BaseApproval(plan, digest, "patch");
  a.app_id = state.app_id;
  auto name = app.fields.find("general.name");
  if (name != app.fields.end() && name->second.is_string()) {
    a.name = name->second.get<std::string>();
  }
  a.changes = changes;
  if (!approve(a)) return Error("configuration changes were not approved");
  // Re-read after approval: if any field no longer holds the before value the person saw, nothing
  // is written.
  auto fresh = client.GetApp(plan.workspace_id, state.app_id);
  if (!fresh.ok()) return fresh.error();
  for (const Change& c : changes) {
    if (!SameValue(*fresh, c.internal_identifier, c.before)) {
      return Error("configuration changed after review; rerun to review a fresh diff");
    }
  }
  // The pending phase and the changes are saved before PatchApp, so a failed or interrupted write
  // is recorded as PATCH_PENDING.
  state.phase = std::string(phase::kPatchPending);
  state.changes = changes;
  if (Error e = saveState(state_path, state)) return e;
  if (Error e = client.PatchApp(plan.workspace_id, state.app_id, changes)) return e;
  auto readback = client.GetApp(plan.workspace_id, state.app_id);
  // The phase stays PATCH_PENDING; the next run diffs against a fresh read of the app.
  if (!readback.ok()) return Error("configuration write is unverified; resume for fresh read-back");
  for (const Change& c : changes) {
    if (!SameValue(*readback, c.internal_identifier, c.after)) {
      return Error("configuration read-back differs from the approved values");
    }
  }
  // The phase is not advanced here; Provision saves CONFIGURATION_VERIFIED after this returns.
  return Error();
}

}  // namespace

std::vector<std::string> StandardNextActions(const Plan& plan) {
  std::vector<std::string> actions = {
      "Review base conversion, reward share, rounding and effective reward in the Kelvrin "
      "dashboard; currency automation is not certified.",
      "Save the general callback URL with UID, currency reward, TX, REF and ACTIVITY:TYPE in the "
      "dashboard; callback registration automation is not certified.",
      "Enter the App Secret directly in the destination runtime secret store; never share it with "
      "the coding agent.",
      "Run the dashboard Callback Tester and collect sanitized server evidence; local fixtures do "
      "not prove provider delivery.",
      "Review the publisher wallet integration and production deployment separately.",
  };
  if (!plan.release.Pinned()) {
    actions.push_back(
        "This is an unreleased local recipe. A reviewed immutable release is required before "
        "production approval.");
  }
  return actions;
}

// A null client gives an empty source, which Provision refuses at its credential check.
ManagementSource Connected(Management* client) {
  if (client == nullptr) return nullptr;
  return [client]() -> Result<Management*> { return client; };
}

Error Provision(const std::string& state_path, const ManagementSource& connect, const Approver* approver,
                std::string_view adopt_app_id, const Plan& plan, Receipt& receipt) {
  std::string digest = plan.Digest();
  // The receipt is filled before any check, so every early return leaves HUMAN_ACTION_REQUIRED
  // with the standard actions.
  receipt = Receipt{};
  receipt.schema_version.assign(1, '1');
  receipt.setup_id = plan.setup_id;
  receipt.plan_sha256 = digest;
  receipt.app_id = plan.app.id;
  receipt.status = "HUMAN_ACTION_REQUIRED";
  receipt.next_actions = StandardNextActions(plan);

  if (Error e = plan.Validate()) return e;
  // Dashboard plans end here with only the receipt: no lock, no state, no service.
  if (plan.provisioning == "dashboard") return Error();
  if (plan.environment != "staging") {
    receipt.next_actions.insert(
        receipt.next_actions.begin(),
        "Configure production in the dashboard; helper production writes are not certified.");
    return Error();
  }
  // Both the approver pointer and the function it holds must be set.
  if (!connect || approver == nullptr || !*approver) {
    return Error("private terminal credential and approval are required");
  }

  // The state lock "<state>.lock": made once the way to the state is
  // checked, in the folder that walk opened (never through a link or a
  // folder another user can change), and removed on every return through
  // that folder, only while its name still holds the file made here.
  if (state_path.empty()) return Error("state path is required");
  // An existing lock is reported and left in place, never removed by this run.
  auto lock = trustedfs::MarkLocked(state_path, ".lock");
  if (!lock.ok()) {
    if (lock.error().Is(trustedfs::ErrLockMarked())) {
      return Error("setup is locked; inspect the prior process before removing a stale state lock");
    }
    return Error::Wrap("cannot lock setup state", lock.error());
  }

  State state;
  // A missing state file is written as a fresh PREPARED state bound to this plan.
  if (Error e = loadState(state_path, plan, state)) return e;
  const Approver& approve = *approver;

  // An interrupted creation is only ever resolved by adopting an explicit
  // app id; the creation is never sent again.
  const bool interrupted = state.phase == phase::kCreatePending || state.phase == phase::kCreateUncertain;
  // This is not an error: the receipt asks for reconciliation, and the run ends before any client
  // is obtained.
  if (interrupted && !validID(adopt_app_id)) {
    receipt.status = "RECONCILIATION_REQUIRED";
    receipt.next_actions.insert(
        receipt.next_actions.begin(),
        "Check the dashboard for the interrupted creation, then explicitly adopt its app id; "
        "creation will not be retried.");
    return Error();
  }
  if (!interrupted && !adopt_app_id.empty()) {
    return Error("adoption is only available for an interrupted create");
  }
  // Outside create mode the state carries the plan's app id, so an empty one cannot be resolved
  // here.
  if (!interrupted && state.app_id.empty() && plan.app.mode != "create") {
    return Error("existing app id is required");
  }

  // Every way on from here talks to the service.
  auto connected = connect();
  if (!connected.ok()) return connected.error();
  Management* client = *connected;
  if (client == nullptr) return Error("private terminal credential and approval are required");

  if (interrupted) {
    if (Error e = adoptApp(*client, plan, digest, approve, adopt_app_id, state_path, state)) return e;
  }

  // After an adoption the app id is set, so only a create-mode run without an app reaches
  // createApp.
  if (state.app_id.empty()) {
    if (Error e = createApp(*client, plan, digest, approve, state_path, state)) return e;
  }

  receipt.app_id = state.app_id;
  auto app = client->GetApp(plan.workspace_id, state.app_id);
  if (!app.ok()) return app.error();
  // The id must echo the one requested; in create mode the name must also still be the reviewed
  // one.
  if (app->id != state.app_id || (plan.app.mode == "create" && !NameIs(*app, plan.app.name))) {
    return Error("selected app does not match the reviewed target");
  }

  std::vector<Change> changes = desiredChanges(*app, plan);
  if (changes.empty()) {
    // With nothing left to change, each previously approved change must still hold its after value
    // before the run is reported verified.
    for (const Change& saved : state.changes) {
      if (!SameValue(*app, saved.internal_identifier, saved.after)) {
        return Error(
            "saved approved change differs from current configuration; reconcile before resuming");
      }
    }
  } else if (Error e = patchApp(*client, plan, digest, approve, *app, changes, state_path, state)) {
    return e;
  }

  state.phase = std::string(phase::kConfigurationVerified);
  // When nothing new was patched, the earlier changes are kept, so a repeat run still reports
  // them. For example, a second run after patching three fields reports the same three.
  if (!changes.empty()) state.changes = changes;
  if (Error e = saveState(state_path, state)) return e;
  receipt.status = "CONFIGURATION_VERIFIED";
  receipt.changes = state.changes;
  return Error();
}

}  // namespace kelvrin::onboarding
