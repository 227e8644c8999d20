# Debian's source packages through a private APT configuration, for the
# scripts that build third-party libraries from them (scripts/windows/deps,
# scripts/macos/build). Sourced, after the script has set
#   aptdir  the folder of the private configuration, its lists and caches
#   srcdir  the folder of the downloaded source packages
#   work    the folder the sources are unpacked in
#   logs    the folder of the apt-get update log
# and defined say and die (a message; die also exits). The configuration
# holds deb-src entries for the mirrors and suites of the system's own
# /etc/apt/sources.list and /etc/apt/sources.list.d/debian.sources, with
# its own lists and caches; /etc/apt is only read. Defines apt_opts and:
#   refresh_source_lists        apt-get update of the private lists
#   source_version PACKAGE      the newest version in them
#   unpack_source PACKAGE VERSION   download (once) and unpack; prints the folder

# Prints one deb-src line for every enabled "deb" entry of the system's
# Debian sources, keeping the mirror, suite, components and signing key.
system_source_lines() {
  if [ -r /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' /etc/apt/sources.list
  fi
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    awk '
      function flush(   i, j, nu, ns, u, s, opt) {
        if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no" && uris != "" && suites != "") {
          opt = (signed ~ /^\//) ? "[signed-by=" signed "] " : ""
          nu = split(uris, u, " "); ns = split(suites, s, " ")
          for (i = 1; i <= nu; i++)
            for (j = 1; j <= ns; j++)
              print "deb-src " opt u[i] " " s[j] " " components
        }
        types = uris = suites = components = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ { next }
      {
        key = tolower($1); sub(/:$/, "", key)
        value = $0; sub(/^[^:]*:[[:space:]]*/, "", value); sub(/[[:space:]]+$/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") components = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = value
      }
      END { flush() }
    ' /etc/apt/sources.list.d/debian.sources
  fi
}

mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
system_source_lines | awk '!seen[$0]++' >"$aptdir/sources.list.new"
[ -s "$aptdir/sources.list.new" ] ||
  die "no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d/debian.sources"
mv "$aptdir/sources.list.new" "$aptdir/sources.list"

apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
  -o "Acquire::Languages=none"
)
# As root apt downloads as the _apt user, which cannot write below a
# private home folder.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")

# The newest version of source package $1 in the private lists.
source_version() {
  local best="" v
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

# Downloads source package $1 at version $2 and unpacks it, with Debian's
# patches applied, into a fresh folder; prints that folder.
unpack_source() {
  local pkg=$1 version=$2 dsc
  mkdir -p "$srcdir/$pkg"
  dsc="$srcdir/$pkg/${pkg}_${version#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    rm -f "$srcdir/$pkg"/*
    (cd "$srcdir/$pkg" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$version" >/dev/null)
  fi
  rm -rf "${work:?}/$pkg"
  mkdir -p "$work"
  # apt-get source unpacks the same way: the files were checked against the
  # signed Sources index when they were downloaded.
  dpkg-source --no-check -x "$dsc" "$work/$pkg" >/dev/null
  echo "$work/$pkg"
}

# Refreshes the private lists. apt-get update keeps the lists of the last
# run when the mirror cannot be reached, and says so only in warnings: the
# cache then still serves.
refresh_source_lists() {
  local start=$SECONDS
  if apt-get "${apt_opts[@]}" -q update >"$logs/apt-update.log" 2>&1 &&
    ! grep -q '^[WE]:' "$logs/apt-update.log"; then
    say "source lists refreshed in $((SECONDS - start))s"
  else
    grep '^[WE]:' "$logs/apt-update.log" >&2 || tail -n 5 "$logs/apt-update.log" >&2
    say "could not refresh the source lists; using those of the last run, if any"
  fi
}
