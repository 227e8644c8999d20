// Texts of the device set-up files that the service hands out: an Apple
// configuration profile, a Windows PowerShell script and a systemd-resolved
// drop-in. They name documentation-range addresses and .example hosts only.

import { createHash } from 'node:crypto';

function xmlEscape(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A UUID-shaped text derived from a seed, so the same device gets the same
// payload identifiers every time and a reinstall replaces the old profile.
function stableUuid(seed) {
  const h = createHash('sha256').update(seed).digest('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`.toUpperCase();
}

export function appleProfile({ name, doh, profileId, seed }) {
  const outer = stableUuid(`${seed}/profile`);
  const inner = stableUuid(`${seed}/dns`);
  const display = xmlEscape(`Tarn Wick (${name})`);
  return `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PayloadContent</key>
	<array>
		<dict>
			<key>DNSSettings</key>
			<dict>
				<key>DNSProtocol</key>
				<string>HTTPS</string>
				<key>ServerURL</key>
				<string>${xmlEscape(doh)}</string>
			</dict>
			<key>PayloadDescription</key>
			<string>Sends DNS queries of this device to Tarn Wick over HTTPS.</string>
			<key>PayloadDisplayName</key>
			<string>${display}</string>
			<key>PayloadIdentifier</key>
			<string>example.tarnwick.dns.${inner}</string>
			<key>PayloadType</key>
			<string>com.apple.dnsSettings.managed</string>
			<key>PayloadUUID</key>
			<string>${inner}</string>
			<key>PayloadVersion</key>
			<integer>1</integer>
		</dict>
	</array>
	<key>PayloadDescription</key>
	<string>${xmlEscape(`Encrypted DNS for the Tarn Wick profile ${profileId}.`)}</string>
	<key>PayloadDisplayName</key>
	<string>${display}</string>
	<key>PayloadIdentifier</key>
	<string>example.tarnwick.${outer}</string>
	<key>PayloadRemovalDisallowed</key>
	<false/>
	<key>PayloadType</key>
	<string>Configuration</string>
	<key>PayloadUUID</key>
	<string>${outer}</string>
	<key>PayloadVersion</key>
	<integer>1</integer>
</dict>
</plist>
`;
}

function psQuote(text) {
  return `'${text.replace(/'/g, "''")}'`;
}

export function windowsSetupScript({ doh, ipv4, ipv6 }) {
  const all = [...ipv4, ...ipv6];
  const lines = [
    '$ErrorActionPreference = \'Stop\'',
    `$template = ${psQuote(doh)}`,
    ...all.map((ip) => `Add-DnsClientDohServerAddress -ServerAddress ${psQuote(ip)} -DohTemplate $template -AllowFallbackToUdp $false -AutoUpgrade $true -ErrorAction SilentlyContinue`),
    'Get-NetAdapter | Where-Object Status -eq \'Up\' | ForEach-Object {',
    `  Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex -ServerAddresses @(${all.map(psQuote).join(', ')})`,
    '}',
    'Clear-DnsClientCache',
    'Write-Host \'Tarn Wick encrypted DNS is configured.\'',
  ];
  return lines.join('\n');
}

export function linuxResolvedConf({ dot, ipv4, ipv6 }) {
  const servers = [...ipv4, ...ipv6].map((ip) => `${ip}#${dot}`).join(' ');
  return `# Tarn Wick encrypted DNS for systemd-resolved.
# Save as /etc/systemd/resolved.conf.d/tarnwick.conf and restart systemd-resolved.
[Resolve]
DNS=${servers}
DNSOverTLS=yes
Domains=~.
`;
}
