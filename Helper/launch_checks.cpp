/*
 * Decides at startup whether the helper may serve, from where it is installed and whether its
 * signature belongs with the application's. launchChecks runs its steps in a fixed order and stops
 * at the first failure with a message: effective user, resolved location, application signature,
 * helper signature, equal teams, then the check of the running helper itself. helperBundle derives
 * the bundle from the path alone, while signingIdentity turns a validated signature into a
 * requirement and an optional team.
 */
#include "launch_checks.hpp"

namespace tobiri {
namespace {

const std::string* textEntry(const Dictionary& info, const std::string& key) {
    const Value* v = find(info, key);
    return v == nullptr ? nullptr : v->get<std::string>();
}

}  // namespace

Result<ProxyIPC::SigningIdentity> signingIdentity(CodeSigning& signing,
                                                  const std::filesystem::path& path,
                                                  const std::string& identifier) {
    auto code = signing.createWithPath(path);
    // Validity comes first, so the identifier, requirement and team below are taken from code that
    // has already passed its check.
    if (!code || !code->checkValidity(kSecCSCheckNestedCode | kSecCSStrictValidate)) {
        return fail("Не удалось проверить подпись компонентов tobiri");
    }
    const std::string noIdentity = "Подпись tobiri не содержит удостоверения для XPC";
    auto info = code->signingInformation();
    if (!info) {
        return fail(noIdentity);
    }
    const auto* id = textEntry(*info, SigningKeys::kSecCodeInfoIdentifier);
    if (id == nullptr || *id != identifier) {
        return fail(noIdentity);
    }
    auto requirement = code->designatedRequirement();
    if (!requirement) {
        return fail(noIdentity);
    }
    // A missing team is not an error here: it becomes nullopt, and launchChecks compares it later.
    const auto* team = textEntry(*info, SigningKeys::kSecCodeInfoTeamIdentifier);
    return ProxyIPC::SigningIdentity{
        std::move(*requirement),
        team == nullptr ? std::nullopt : std::optional<std::string>(*team)};
}

std::optional<std::filesystem::path> helperBundle(const std::filesystem::path& executable,
                                                  const std::filesystem::path& applications) {
    // For /Applications/X.app/Contents/MacOS/tobiri-proxy-helper the three steps up give MacOS,
    // Contents and then /Applications/X.app.
    const auto bundle = executable.parent_path().parent_path().parent_path();
    // The trailing slash makes the prefix end at a whole component, so /ApplicationsOld/X.app does
    // not match /Applications.
    const std::string prefix = applications.string() + "/";
    const bool inApplications = bundle.string().rfind(prefix, 0) == 0;
    const bool isApp = bundle.extension() == ".app";
    const bool isHelper =
        bundle / "Contents" / "MacOS" / std::string(ProxyIPC::executableName) == executable;
    if (!inApplications || !isApp || !isHelper) {
        return std::nullopt;
    }
    return bundle;
}

Result<ProxyIPC::SigningIdentity> launchChecks(LaunchEnvironment& env, CodeSigning& signing,
                                               const std::filesystem::path& applications) {
    if (env.effectiveUser() != 0) {
        return fail("Помощник запускается через SMAppService");
    }
    const auto own = env.executablePath();
    if (!own) {
        return fail("Не удалось определить расположение помощника tobiri");
    }
    // Judged by the resolved path, so a link into /Applications proves nothing.
    const auto executable = env.resolve(*own);
    const auto bundle = executable ? helperBundle(*executable, applications) : std::nullopt;
    if (!bundle) {
        return fail("Помощник должен находиться в приложении в /Applications");
    }
    auto app = signingIdentity(signing, *bundle, std::string(ProxyIPC::appIdentifier));
    if (!app) {
        return app.error();
    }
    auto helper = signingIdentity(signing, *executable, ProxyIPC::serviceName);
    if (!helper) {
        return helper.error();
    }
    const std::string mismatch = "Подписи приложения и помощника tobiri не совпадают";
    // Two absent teams compare equal, while an absent and a present one differ and are refused.
    if (app->team != helper->team) {
        return fail(mismatch);
    }
    if (!signing.checkSelfValidity()) {
        return fail(mismatch);
    }
    return app;
}

}  // namespace tobiri
