# Installs or updates vornalith (the desktop service, with kest) from the release host and, given
# arguments, joins this computer to the cloud that served this script:
#   & ([scriptblock]::Create((irm __CLOUD__/install.ps1))) --code <code>
$ErrorActionPreference = 'Stop'
# The progress display slows downloads down.
$ProgressPreference = 'SilentlyContinue'

$cloud = '__CLOUD__'
$channel = '__CHANNEL__'
$releases = 'https://releases.vornalith.com'
# The identity the signing service writes into the enhanced key usage of vornalith's certificate,
# and the roots under which it issues its identity-validated certificates (SHA-1 thumbprints).
$signerOid = '1.3.6.1.4.1.311.97.990309390.766961637.194916062.941502583'
$rootThumbprints = @('F40042E2E5F7E8EF8189FED15519AECE42C3BFA2',
                     'DF545BF919A2439C36983B54CDFC903DFA4F37D3')
$target = 'x86_64-pc-windows-msvc'
$install = Join-Path ([Environment]::GetFolderPath('LocalApplicationData')) 'vornalith'

function Test-Signed([string] $path) {
  $signature = Get-AuthenticodeSignature -LiteralPath $path
  if ($signature.Status -ne 'Valid' -or -not $signature.SignerCertificate) { return $false }
  $certificate = $signature.SignerCertificate
  $usage = $certificate.Extensions | Where-Object { $_.Oid.Value -eq '2.5.29.37' } |
    Select-Object -First 1
  if (-not $usage) { return $false }
  $usages = ([Security.Cryptography.X509Certificates.X509EnhancedKeyUsageExtension] $usage).EnhancedKeyUsages
  if (-not ($usages | Where-Object { $_.Value -eq $signerOid })) { return $false }
  $embedded = New-Object Security.Cryptography.X509Certificates.X509Certificate2Collection
  $embedded.Import($path)
  $chain = New-Object Security.Cryptography.X509Certificates.X509Chain
  $chain.ChainPolicy.RevocationMode = [Security.Cryptography.X509Certificates.X509RevocationMode]::NoCheck
  $chain.ChainPolicy.VerificationFlags =
    [Security.Cryptography.X509Certificates.X509VerificationFlags]::IgnoreNotTimeValid
  $chain.ChainPolicy.ExtraStore.AddRange($embedded)
  [void] $chain.Build($certificate)
  $elements = $chain.ChainElements
  if ($elements.Count -eq 0) { return $false }
  $root = $elements[$elements.Count - 1].Certificate
  return $rootThumbprints -contains $root.Thumbprint.ToUpperInvariant()
}

$catalog = Invoke-RestMethod -UseBasicParsing -Uri "$releases/vornalith/channels/$channel.json"
$version = [string] $catalog.version
if ($version -cnotmatch '^[0-9]+(\.[0-9]+)*(-nightly\.[0-9]+)?$') {
  throw 'The release catalog names no version.'
}
$asset = @($catalog.assets) | Where-Object { $_.name -ceq "vornalith-$target.zip" } |
  Select-Object -First 1
if (-not $asset) { throw "Release $version has no build for $target." }

$installed = Join-Path $install "versions\$version\vornalith.exe"
if (-not (Test-Path -LiteralPath $installed)) {
  Write-Host "Installing vornalith $version..."
  $work = Join-Path ([IO.Path]::GetTempPath()) ([IO.Path]::GetRandomFileName())
  New-Item -ItemType Directory -Path $work | Out-Null
  try {
    $archive = Join-Path $work 'release.zip'
    Invoke-WebRequest -UseBasicParsing -Uri $asset.url -OutFile $archive
    $sum = (Get-FileHash -Algorithm SHA256 -LiteralPath $archive).Hash.ToLowerInvariant()
    if ($sum -cne [string] $asset.sha256) {
      throw "The download does not match the catalog's checksum."
    }
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $exe = Join-Path $work 'vornalith.exe'
    $zip = [IO.Compression.ZipFile]::OpenRead($archive)
    try {
      $entry = $zip.Entries | Where-Object { $_.FullName -ceq 'vornalith.exe' } |
        Select-Object -First 1
      if (-not $entry) { throw 'Cannot unpack the release.' }
      [IO.Compression.ZipFileExtensions]::ExtractToFile($entry, $exe)
    } finally {
      $zip.Dispose()
    }
    if (-not (Test-Signed $exe)) { throw "vornalith.exe is not signed by vornalith's developer." }
    $output = & $exe install $archive
    if ($LASTEXITCODE -ne 0) { throw 'Cannot install the release.' }
    $installed = ($output | Out-String).Trim()
  } finally {
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
  }
} else {
  & $installed install | Out-Null
  if ($LASTEXITCODE -ne 0) { throw 'Cannot put vornalith on the PATH.' }
}

# The install subcommand writes its command shims into bin; the user's Path keeps its variables
# unexpanded, so that entries written with %VARIABLE% keep following them.
$bin = Join-Path $install 'bin'
$key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Environment', $true)
try {
  $userPath = [string] $key.GetValue('Path', '',
    [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
  if (($userPath -split ';') -notcontains $bin) {
    $newPath = if ($userPath) { $userPath.TrimEnd(';') + ';' + $bin } else { $bin }
    $key.SetValue('Path', $newPath, [Microsoft.Win32.RegistryValueKind]::ExpandString)
    if (-not ('Vornalith.Native' -as [type])) {
      Add-Type -Namespace Vornalith -Name Native -MemberDefinition @'
[DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
public static extern IntPtr SendMessageTimeout(IntPtr hWnd, uint Msg, UIntPtr wParam,
    string lParam, uint fuFlags, uint uTimeout, out UIntPtr lpdwResult);
'@
    }
    $result = [UIntPtr]::Zero
    # WM_SETTINGCHANGE to every top-level window, abort-if-hung, 5 s.
    [void] [Vornalith.Native]::SendMessageTimeout([IntPtr] 0xffff, 0x1A, [UIntPtr]::Zero,
      'Environment', 2, 5000, [ref] $result)
  }
} finally {
  $key.Close()
}
if (($env:Path -split ';') -notcontains $bin) { $env:Path = "$env:Path;$bin" }

if ($args.Count -gt 0) {
  & $installed up --cloud $cloud @args
  return
}
Write-Host "vornalith $version is installed. To add this computer: vornalith up --cloud $cloud --code <code>"
