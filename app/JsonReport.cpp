/*
 * Renders the findings records as one JSON object per run. Each Print function opens the top-level
 * object, writes its keys in a fixed sequence, then adds the first transcript error or null. It
 * hands the writer to PrintObject, which closes the object, prints it as one console line and
 * returns the exit status. All helpers write into the caller's JsonWriter, so each Begin they
 * issue is matched by its End before PrintObject closes the outer object.
 */
#include "app/JsonReport.h"

#include <cstdio>

#include "app/Reporter.h"
#include "base/Format.h"
#include "base/Json.h"
#include "base/Rfc3339.h"

namespace tmrk {
namespace {

const char* StateName(ExecutableSignatureState state) {
  switch (state) {
    case ExecutableSignatureState::Valid: return "Valid";
    case ExecutableSignatureState::Invalid: return "Invalid";
    case ExecutableSignatureState::UntrustedRoot: return "UntrustedRoot";
    case ExecutableSignatureState::NotSigned:
    // Any state value not listed above falls back to the NotSigned label, so a state key always
    // gets a string.
    default: return "NotSigned";
  }
}

void Time(JsonWriter* json, int64_t seconds) {
  std::string text;
  // A time that cannot be rendered as RFC 3339 UTC becomes null rather than an empty or partial
  // string.
  if (FormatRfc3339Utc(seconds, &text)) {
    json->String(text);
  } else {
    json->Null();
  }
}

// The certificate fields; the caller has opened the object.
void SignerFields(JsonWriter* json, const SignerFindings& signer) {
  json->Key("subject");
  json->String(signer.info.subjectName);
  json->Key("issuer");
  json->String(signer.info.issuerName);
  json->Key("serialNumber");
  json->String(signer.info.serialNumber);
  json->Key("notBefore");
  Time(json, signer.info.validFrom);
  json->Key("notAfter");
  Time(json, signer.info.validTo);
  json->Key("sha256Fingerprint");
  json->String(signer.sha256Fingerprint);
}

void Error(JsonWriter* json, std::string_view format, std::string_view argument, const LastError& error) {
  std::string message = FormatText(format, {argument});
  // Only one trailing newline is dropped, so "Unable to read file '%ls'\n" with the argument a.txt
  // becomes "Unable to read file 'a.txt'".
  if (!message.empty() && message.back() == '\n') message.pop_back();
  char code[16];
  // A code of 5, for example, is written as the string "0X00000005".
  std::snprintf(code, sizeof code, "0X%08X", error.code);
  json->Key("error");
  json->BeginObject();
  json->Key("code");
  json->String(code);
  json->Key("message");
  json->String(message);
  json->Key("reason");
  json->String(error.text);
  json->EndObject();
}

void FirstError(JsonWriter* json, const Transcript& transcript) {
  const SaidMessage* said = transcript.FirstError();
  // A transcript without an error-level message still gets the error key, set to null, so the key
  // set stays the same.
  if (said == nullptr) {
    json->Key("error");
    json->Null();
    return;
  }
  Error(json, said->format, said->argument, said->error);
}

// The keys both file reports open with.
void FileKindSigned(JsonWriter* json, const std::string& file, bool executable, bool isSigned) {
  json->Key("file");
  json->String(file);
  json->Key("kind");
  json->String(executable ? "executable" : "text");
  json->Key("signed");
  json->Bool(isSigned);
}

// The key, then the value when there is one, else null.
template <typename T, typename Write>
void Optional(JsonWriter* json, std::string_view key, const std::optional<T>& value, Write write) {
  json->Key(key);
  if (value) {
    write(*value);
  } else {
    json->Null();
  }
}

// Closes the top-level object and prints it as one line.
int PrintObject(JsonWriter* json, int status) {
  json->EndObject();
  ConsoleReporter(kInformation, "%ls\n", {json->text()});
  return status;
}

int VerifyStatus(const VerifyFindings& found) {
  if (found.unusable) return kJsonUnusable;
  // An executable checked with -cert is judged by its plugin signature alone: intact and trusted
  // are not consulted, so a valid plugin signature gives 0 even for an untrusted image.
  if (found.executable && found.plugin) return found.plugin->valid ? kJsonPassed : kJsonNotPassed;
  // Otherwise a plugin signature counts only once it was checked; unchecked plugin findings leave
  // the result to signed, intact and trusted.
  const bool pluginHolds = !found.plugin || !found.plugin->checked || found.plugin->valid;
  return found.isSigned && found.intact && found.trusted && pluginHolds ? kJsonPassed : kJsonNotPassed;
}

}  // namespace

int PrintVerifyJson(const VerifyFindings& found) {
  JsonWriter json;
  json.BeginObject();
  FileKindSigned(&json, found.file, found.executable, found.isSigned);
  json.Key("intact");
  json.Bool(found.intact);
  json.Key("trusted");
  json.Bool(found.trusted);
  Optional(&json, "chainStatus", found.chainStatus, [&](uint32_t status) { json.Number(status); });
  Optional(&json, "state", found.state, [&](ExecutableSignatureState state) { json.String(StateName(state)); });
  Optional(&json, "signer", found.signer, [&](const SignerFindings& signer) {
    json.BeginObject();
    SignerFields(&json, signer);
    json.EndObject();
  });
  Optional(&json, "comment", found.comment, [&](const std::string& comment) { json.String(comment); });
  Optional(&json, "signingTime", found.signingTime, [&](const SigningTimeFindings& time) {
    json.BeginObject();
    json.Key("text");
    json.String(time.text);
    Optional(&json, "seconds", time.seconds, [&](int64_t seconds) { json.Number(seconds); });
    json.Key("source");
    json.String(time.source);
    json.EndObject();
  });
  Optional(&json, "pluginSignature", found.plugin, [&](const PluginFindings& plugin) {
    json.BeginObject();
    json.Key("checked");
    json.Bool(plugin.checked);
    json.Key("valid");
    json.Bool(plugin.valid);
    json.EndObject();
  });
  FirstError(&json, found.transcript);
  return PrintObject(&json, VerifyStatus(found));
}

int PrintIsSignedJson(const IsSignedFindings& found) {
  JsonWriter json;
  json.BeginObject();
  FileKindSigned(&json, found.file, found.executable, found.isSigned);
  FirstError(&json, found.transcript);
  // An answered question gives 0 whether or not the file is signed; only an unusable file gives 2,
  // and 1 never occurs here.
  return PrintObject(&json, found.unusable ? kJsonUnusable : kJsonPassed);
}

int PrintStoreJson(const StoreFindings& found) {
  JsonWriter json;
  json.BeginObject();
  json.Key("certificates");
  json.BeginArray();
  // Keyless entries are listed too, unlike the usual lines, which show only entries with a key.
  for (const StoreEntryFindings& entry : found.entries) {
    json.BeginObject();
    SignerFields(&json, entry.signer);
    json.Key("hasKey");
    json.Bool(entry.hasKey);
    json.Key("keyProtected");
    json.Bool(entry.keyProtected);
    json.EndObject();
  }
  json.EndArray();
  FirstError(&json, found.transcript);
  return PrintObject(&json, found.unusable ? kJsonUnusable : kJsonPassed);
}

int PrintJsonStop(std::string_view format, std::string_view argument) {
  JsonWriter json;
  json.BeginObject();
  // The last error is read here, so it must still hold the cause set by the step that stopped the
  // run.
  Error(&json, format, argument, GetLastErrorInfo());
  return PrintObject(&json, kJsonUnusable);
}

}  // namespace tmrk
