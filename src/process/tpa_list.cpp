#include "process/tpa_list.h"

#include "config/text.h"

namespace zp::process {
namespace {

constexpr const wchar_t* kNames[] = {
    // Microsoft Defender and Security Essentials
    L"msmpeng.exe",
    L"nissrv.exe",
    L"mpcmdrun.exe",
    L"msseces.exe",
    L"securityhealthservice.exe",
    // Kaspersky
    L"avp.exe",
    L"avpui.exe",
    L"klnagent.exe",
    // ESET
    L"ekrn.exe",
    L"egui.exe",
    // Avira
    L"avguard.exe",
    L"avgnt.exe",
    L"avshadow.exe",
    // Avast and AVG
    L"avastsvc.exe",
    L"avastui.exe",
    L"afwserv.exe",
    L"avgsvc.exe",
    L"avgui.exe",
    // McAfee
    L"mcshield.exe",
    L"mfemms.exe",
    L"mfevtps.exe",
    L"mfefire.exe",
    // Norton / Symantec
    L"ccsvchst.exe",
    L"nortonsecurity.exe",
    // Bitdefender
    L"vsserv.exe",
    L"bdagent.exe",
    L"bdservicehost.exe",
    // Malwarebytes
    L"mbamservice.exe",
    L"mbamtray.exe",
    L"mbam.exe",
    // Sophos
    L"savservice.exe",
    L"sophosui.exe",
    // Trend Micro
    L"ntrtscan.exe",
    L"tmbmsrv.exe",
    L"pccntmon.exe",
    // F-Secure
    L"fshoster64.exe",
    // Windows audio device graph isolation
    L"audiodg.exe",
};

}  // namespace

TpaList::TpaList() {
  for (const wchar_t* name : kNames) names_.insert(name);
}

bool TpaList::Contains(std::wstring_view image_name) const {
  return names_.contains(config::ToLower(image_name));
}

}  // namespace zp::process
