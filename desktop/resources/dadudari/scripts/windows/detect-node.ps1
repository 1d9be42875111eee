# Whether Node.js (with npm) is on PATH and at least DADUDARI_MIN_VERSION.
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib.ps1')

$minimum = if ($env:DADUDARI_MIN_VERSION) { $env:DADUDARI_MIN_VERSION } else { '22.0.0' }
$node = Get-Command node -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
if (-not $node) {
  Write-DadudariResult -Status 'missing' -Message 'Node.js was not found on PATH.'
  exit 0
}
$ran = Invoke-DadudariVersion -Program $node.Source -Argument '--version'
$version = Get-DadudariVersion $ran.Text
if (-not $ran.Ok -or -not $version) {
  Write-DadudariResult -Status 'broken' -Path $node.Source -Message "$($node.Source) --version failed: $($ran.Text)"
  exit 0
}
if (Test-DadudariVersionAtLeast $version $minimum) {
  Write-DadudariResult -Status 'ok' -Version $version -Path $node.Source -Message "Node.js $version"
} else {
  Write-DadudariResult -Status 'outdated' -Version $version -Path $node.Source -Message "Node.js $version is older than $minimum."
}
