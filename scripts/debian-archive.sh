# Sourced by the scripts that take packages from the Debian archive this
# machine already installs from, without touching its apt configuration:
#   debian_archive_uri           prints that archive's URI
#   debian_apt DIR LINE...       an apt of our own under DIR whose sources are
#                                the LINEs ("deb URI SUITE main", "deb-src ..."),
#                                with fresh lists; `apt_opts` then holds the
#                                options that make apt-get and apt-cache use it.
#                                With DEBIAN_ARCH set (arm64), its packages are
#                                those of that architecture only
#   debian_closure PACKAGE...    those packages and all they depend on
# Only the lists and the packages asked for are downloaded, into DIR; nothing
# is installed.

# The URI of the first enabled binary source for the machine's own release
# (not -security or -updates), from sources.list and sources.list.d, in
# one-line or deb822 form.
debian_archive_uri() {
  local codename f
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk -v want="$codename" '
        /^[ \t]*deb[ \t]/ {
          i = 2
          if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
          if ($(i + 1) == want) { print $i; exit }
        }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v want="$codename" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled !~ /^(no|false)$/ && (" " suites " ") ~ (" " want " "))
            { split(uris, u, " "); print u[1]; found = 1; exit }
          types = uris = suites = enabled = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
          if (key == "types") types = $0; else if (key == "uris") uris = $0
          else if (key == "suites") suites = $0; else if (key == "enabled") enabled = tolower($0) }
        END { if (!found) flush() }' "$f"
    done
  } | head -n 1
}

debian_apt() {
  local dir=$1 keyring=/usr/share/keyrings/debian-archive-keyring.gpg signed="" line
  shift
  [ -f "$keyring" ] && signed="[signed-by=$keyring] "
  rm -rf "$dir"
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  for line in "$@"; do
    echo "${line%% *} ${signed}${line#* }"
  done >"$dir/sources.list"
  apt_opts=(-q -o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
            -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
            -o APT::Sandbox::User=root)
  [ -z "${DEBIAN_ARCH:-}" ] || apt_opts+=(-o "APT::Architecture=$DEBIAN_ARCH" -o "APT::Architectures::=$DEBIAN_ARCH")
  apt-get "${apt_opts[@]}" update >&2
}

# debian_versions PACKAGE [source]: the versions of PACKAGE (binary, or with
# "source" the source package) that the lists know, newest first. An index
# may name a version whose files the archive no longer serves, so callers try
# each in turn.
debian_versions() {
  if [ "${2:-}" = source ]; then
    apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Package: / { p = $2 } /^Version: / && p == "'"$1"'" { print $2 }'
  else
    apt-cache "${apt_opts[@]}" madison "$1" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }'
  fi | sort -u | sort -r -V
}

# debian_closure PACKAGE...: the packages named and, recursively, what they
# depend on (not what they recommend), one a line; no virtual package.
debian_closure() {
  apt-cache "${apt_opts[@]}" depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$@" 2>/dev/null | awk '!/^ / && !/^</ { sub(/:.*/, ""); print }' | sort -u
}
