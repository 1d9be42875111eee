# Whether DADUDARI_PROGRAM is in the item's managed folder or on PATH, and
# which version it reports when run with DADUDARI_VERSION_ARG.
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib.ps1')

$program = $env:DADUDARI_PROGRAM
if (-not $program) {
  Write-DadudariResult -Status 'blocked' -Message "No program is named for $($env:DADUDARI_ITEM_ID)."
  exit 0
}
$found = $null
if ($env:DADUDARI_PLUGIN_BIN_DIR) {
  $managed = Join-Path $env:DADUDARI_PLUGIN_BIN_DIR "$program.exe"
  if (Test-Path -LiteralPath $managed -PathType Leaf) { $found = $managed }
}
if (-not $found) {
  $command = Get-Command $program -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
  if ($command) { $found = $command.Source }
}
if (-not $found) {
  if ($env:DADUDARI_CAN_INSTALL -eq 'true') {
    Write-DadudariResult -Status 'missing' -Message "$program was not found." -Actions @('install')
  } else {
    Write-DadudariResult -Status 'missing' -Message "$program was not found on PATH."
  }
  exit 0
}
$version = ''
if ($env:DADUDARI_VERSION_ARG) {
  $ran = Invoke-DadudariVersion -Program $found -Argument $env:DADUDARI_VERSION_ARG
  if (-not $ran.Ok) {
    Write-DadudariResult -Status 'broken' -Path $found -Message "$found $($env:DADUDARI_VERSION_ARG) failed: $($ran.Text)"
    exit 0
  }
  $version = Get-DadudariVersion $ran.Text
}
Write-DadudariResult -Status 'ok' -Version $version -Path $found -Message "$program found at $found."
