#include "restraint/exclusions.h"

#include "config/text.h"
#include "process/identity.h"

namespace zp::restraint {
namespace {

constexpr const wchar_t* kBuiltIn[] = {
    L"ashmaisv.exe",
    L"ashserv.exe",
    L"ashwebsv.exe",
    L"audiodg.exe",
    L"avgchsvx.exe",
    L"avgcsrvx.exe",
    L"avgcsrvy.exe",
    L"avkservice.exe",
    L"cfp.exe",
    L"chrome.exe",
    L"cltrt.exe",
    L"cmdagent.exe",
    L"coh32.exe",
    L"csrss.exe",
    L"devenv.exe",
    L"directplayercore.exe",
    L"dwm.exe",
    L"ekm.exe",
    L"explorer.exe",
    L"fsav32.exe",
    L"fsav32st.exe",
    L"fsav64.exe",
    L"fsav64st.exe",
    L"fsdfwd.exe",
    L"fsgk32.exe",
    L"fsgk32st.exe",
    L"fsgk64.exe",
    L"fsgk64st.exe",
    L"fshdll32.exe",
    L"fshdll64.exe",
    L"fsorsp.exe",
    L"fssm32.exe",
    L"imfsrv.exe",
    L"ipodservice.exe",
    L"logonui.exe",
    L"lsass.exe",
    L"lsm.exe",
    L"magicjack.exe",
    L"mcshield.exe",
    L"mjusbsp.exe",
    L"mscacore.exe",
    L"msmpeng.exe",
    L"ncs2prov.exe",
    L"oacat.exe",
    L"oasrv.exe",
    L"plugin-container.exe",
    L"plugin-contex.exe",
    L"pnkbstrb.exe",
    L"warderix.exe",
    L"processquarl.exe",
    L"services.exe",
    L"skype.exe",
    L"smss.exe",
    L"spmservice.exe",
    L"sppsvc.exe",
    L"sqlservr.exe",
    L"system",
    L"taskeng.exe",
    L"trueimagemonitor.exe",
    L"vcpkgsrv.exe",
    L"vetmsg.exe",
    L"vmtoolsd.exe",
    L"vmware-vmx.exe",
    L"vmwareuser.exe",
    L"vsmon.exe",
    L"winiacsrv.exe",
    L"wininit.exe",
    L"winlogon.exe",
    L"winmgmt.exe",
    L"winsat.exe",
    L"wmiprvse.exe",
    L"wmpnetwk.exe",
    L"wudfhost.exe",
    // Sophos endpoint protection: client host, user-interface stub,
    // real-time scanning, management clients and console.
    L"alsvc.exe",
    L"almon.exe",
    L"savservice.exe",
    L"sophosfs.exe",
    L"sophosui.exe",
    L"mgntsvc.exe",
    L"savmain.exe",
};

constexpr const wchar_t* kBrowsers[] = {L"firefox.exe", L"iexplore.exe", L"opera.exe",
                                        L"seamonkey.exe", L"plugincontainer.exe"};

}  // namespace

Exclusions::Exclusions() {
  for (const wchar_t* name : kBuiltIn) built_in_.insert(name);
}

bool Exclusions::BuiltIn(std::wstring_view name) const {
  return built_in_.contains(config::ToLower(name));
}

bool Exclusions::IsBrowser(std::wstring_view name) {
  for (const wchar_t* browser : kBrowsers) {
    if (config::EqualsIgnoreCase(name, browser)) return true;
  }
  return false;
}

bool Exclusions::BuiltInNotOverridden(const process::ProcessView& process,
                                      const config::CSettings& settings) const {
  return BuiltIn(process.name) && !settings.OocHardCodedExclusionOverrides.AnyMatches(process.name);
}

bool Exclusions::Configured(const process::ProcessView& process,
                            const config::CSettings& settings) {
  return settings.OocExclusions.IsExcluded(
      process.name, process.owner,
      process.path.empty() ? std::nullopt : std::optional<std::wstring_view>(process.path),
      settings.MatchExclusionsByPathnameToo);
}

void Exclusions::Classify(const process::ProcessView& process, RestraintState& state,
                          const config::CSettings& settings, std::uint32_t own_pid,
                          bool high_performance_running) const {
  if (process.pid == own_pid || BuiltInNotOverridden(process, settings)) {
    state.excluded = true;
    return;
  }
  if (!settings.ExcludeServices && !settings.HighPerfModeEnabled && !high_performance_running) {
    if (IsBrowser(process.name)) state.quota_bonus = true;
  } else if (process::IsServiceHost(process.record.image_name()) ||
             process::IsServiceAccount(process.record.OwnerUserName())) {
    state.excluded = true;
    return;
  }
  if (Configured(process, settings)) state.excluded = true;
}

void Exclusions::Recheck(const process::ProcessView& process, RestraintState& state,
                         const config::CSettings& settings) const {
  if (BuiltInNotOverridden(process, settings) || Configured(process, settings)) {
    state.excluded = true;
  }
}

}  // namespace zp::restraint
