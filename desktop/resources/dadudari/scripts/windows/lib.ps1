# What the installer's PowerShell scripts share: the JSON result line they
# end with, and reading and comparing version numbers. Dot-sourced.

function Write-DadudariResult {
  param([string]$Status, [string]$Version, [string]$Path, [string]$Message, [string[]]$Actions = @())
  $result = [ordered]@{
    status  = $Status
    version = if ($Version) { $Version } else { $null }
    path    = if ($Path) { $Path } else { $null }
    message = if ($Message) { $Message } else { $null }
    actions = @($Actions)
  }
  [Console]::Out.WriteLine(($result | ConvertTo-Json -Compress -Depth 3))
}

function Get-DadudariVersion {
  param([string]$Text)
  if ($Text -match '(\d+(\.\d+)+)') { return $Matches[1] }
  return ''
}

function Test-DadudariVersionAtLeast {
  param([string]$Have, [string]$Need)
  $h = @($Have.Split('.') | ForEach-Object { [int]$_ }) + @(0, 0, 0)
  $n = @($Need.Split('.') | ForEach-Object { [int]$_ }) + @(0, 0, 0)
  for ($i = 0; $i -lt 3; $i++) {
    if ($h[$i] -gt $n[$i]) { return $true }
    if ($h[$i] -lt $n[$i]) { return $false }
  }
  return $true
}

function Invoke-DadudariVersion {
  param([string]$Program, [string]$Argument)
  $output = & $Program $Argument 2>&1 | Select-Object -First 5 | Out-String
  return @{ Ok = ($LASTEXITCODE -eq 0); Text = $output.Trim() }
}
