// The PowerShell update helper script ("apply-update.ps1"). Every path is used with
// -LiteralPath so that no wildcard in a path can widen what is moved or removed. The roll-back
// puts the backup in place only when this run moved the executable there: a ".previous" file
// left behind by an earlier update (whose removal ignores errors) must never replace a good
// executable when a check before the swap fails.
#include "launcher/update/self_update.h"

namespace palvorn::update {

const std::string& windows_update_helper_script() {
  static const std::string script = R"ps1(param(
    [Parameter(Mandatory = $true)][int]$ParentProcessId,
    [Parameter(Mandatory = $true)][string]$ExecutablePath,
    [Parameter(Mandatory = $true)][string]$UpdatePath,
    [Parameter(Mandatory = $true)][string]$Version,
    [Parameter(Mandatory = $true)][long]$ExpectedSize,
    [Parameter(Mandatory = $true)][string]$ExpectedSha256,
    [Parameter(Mandatory = $true)][string]$HelperPath,
    [Parameter(Mandatory = $true)][string]$UpdateDirectory
)

$ErrorActionPreference = "Stop"
$BackupPath = $ExecutablePath + ".previous"
$Succeeded = $false
$MovedToBackup = $false

function Get-LowerSha256([string]$Path) {
    return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant()
}

function Get-FileLength([string]$Path) {
    return (Get-Item -LiteralPath $Path).Length
}

try {
    try {
        $parent = Get-Process -Id $ParentProcessId -ErrorAction Stop
        $parent.WaitForExit()
    } catch {
    }
    Start-Sleep -Milliseconds 500

    if ((Get-FileLength $UpdatePath) -ne $ExpectedSize) {
        throw "Update size changed before installation."
    }
    if ((Get-LowerSha256 $UpdatePath) -cne $ExpectedSha256) {
        throw "Update hash changed before installation."
    }

    Remove-Item -LiteralPath $BackupPath -Force -ErrorAction SilentlyContinue
    Move-Item -LiteralPath $ExecutablePath -Destination $BackupPath -Force
    $MovedToBackup = $true
    Move-Item -LiteralPath $UpdatePath -Destination $ExecutablePath -Force

    if ((Get-FileLength $ExecutablePath) -ne $ExpectedSize) {
        throw "Installed update size verification failed."
    }
    if ((Get-LowerSha256 $ExecutablePath) -cne $ExpectedSha256) {
        throw "Installed update hash verification failed."
    }

    Remove-Item -LiteralPath $BackupPath -Force -ErrorAction SilentlyContinue
    $Succeeded = $true
} catch {
    Write-Warning ("Update error: " + $_.Exception.Message)
    if ($MovedToBackup -and (Test-Path -LiteralPath $BackupPath -PathType Leaf)) {
        Remove-Item -LiteralPath $ExecutablePath -Force -ErrorAction SilentlyContinue
        Move-Item -LiteralPath $BackupPath -Destination $ExecutablePath -Force
    }
} finally {
    Remove-Item -LiteralPath $UpdatePath -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $HelperPath -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $UpdateDirectory -Force -Recurse -ErrorAction SilentlyContinue
}

if ($Succeeded) {
    Write-Host ("Version updated to " + $Version + ".")
    Write-Host "New version installed. Reopen PalVorn to use the new version."
} else {
    Write-Host "Update failed. Download PalVorn manually from Discord."
}
[void](Read-Host "Press Enter to close")
if ($Succeeded) {
    exit 0
}
exit 1
)ps1";
  return script;
}

}  // namespace palvorn::update
