# Puts Cloudflare's cloudflared build for Windows into the item's managed
# folder (DADUDARI_PLUGIN_BIN_DIR). Everything it writes stays inside
# DADUDARI_PLUGIN_DIR; a failed download leaves nothing behind.
$ErrorActionPreference = 'Stop'
. (Join-Path $PSScriptRoot 'lib.ps1')

if ($env:DADUDARI_CAN_INSTALL -ne 'true' -or -not $env:DADUDARI_PLUGIN_DIR -or -not $env:DADUDARI_PLUGIN_BIN_DIR) {
  Write-DadudariResult -Status 'blocked' -Message 'Hollowmere installs cloudflared only with its managed toolchain.'
  exit 0
}
$arch = if ([Environment]::Is64BitOperatingSystem) { 'amd64' } else { '386' }
$url = "https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-windows-$arch.exe"
$work = Join-Path $env:DADUDARI_PLUGIN_DIR (".download." + [Guid]::NewGuid().ToString('N'))
try {
  New-Item -ItemType Directory -Force -Path $env:DADUDARI_PLUGIN_BIN_DIR | Out-Null
  New-Item -ItemType Directory -Force -Path $work | Out-Null
  $download = Join-Path $work 'cloudflared.exe'
  try {
    [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
    Invoke-WebRequest -Uri $url -OutFile $download -UseBasicParsing -TimeoutSec 900
  } catch {
    Write-DadudariResult -Status 'missing' -Message "Could not download cloudflared: $($_.Exception.Message)" -Actions @('install')
    exit 0
  }
  # Cloudflare signs its Windows builds; one that does not verify is not installed.
  $signature = Get-AuthenticodeSignature -FilePath $download
  if ($signature.Status -ne 'Valid') {
    Write-DadudariResult -Status 'broken' -Message 'The downloaded cloudflared is not validly signed, so it was not installed.'
    exit 0
  }
  $ran = Invoke-DadudariVersion -Program $download -Argument '--version'
  if (-not $ran.Ok) {
    Write-DadudariResult -Status 'broken' -Message "The downloaded cloudflared does not run: $($ran.Text)"
    exit 0
  }
  $target = Join-Path $env:DADUDARI_PLUGIN_BIN_DIR 'cloudflared.exe'
  Move-Item -LiteralPath $download -Destination $target -Force
  Write-DadudariResult -Status 'ok' -Version (Get-DadudariVersion $ran.Text) -Path $target -Message "cloudflared installed at $target."
} finally {
  if (Test-Path -LiteralPath $work) { Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue }
}
