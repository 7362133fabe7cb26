# The Debian packages of a build tree, for the packaging scripts that source this.

# make_debs BUILD_DIR OUT_DIR: cpack's two packages into OUT_DIR; sets $deb (node-agent) and
# $collector_deb (node-collector), or ends the script saying why.
make_debs() {
  local build=$1 out=$2 name debs
  if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out.cpack.log" 2>&1; then
    cat "$out.cpack.log" >&2
    echo "FAIL: cpack could not build the packages" >&2
    exit 1
  fi
  for name in node-agent node-collector; do
    debs=("$out/${name}_"*.deb)
    if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
      echo "FAIL: expected one ${name}_*.deb in $out, found: ${debs[*]}" >&2
      exit 1
    fi
    if [[ $name == node-agent ]]; then deb=${debs[0]}; else collector_deb=${debs[0]}; fi
  done
}

# scratch_root ROOT: a root for `dpkg --root=ROOT` whose database knows the packages this machine
# has, so that the packages' dependencies are checked for real, but holds none of their files.
scratch_root() {
  local admin=$1/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  cp /var/lib/dpkg/status "$admin/status"
  : >"$admin/available"
  dpkg-query -W -f='${binary:Package}.list\n' | (cd "$admin/info" && xargs touch)
}

# unit_command UNIT_FILE BINARY: the unit's command line as systemd builds it from the variables
# of its EnvironmentFile (set them first), in the array unit_argv, its program replaced by
# BINARY. "${VAR}" is one argument whatever it holds, "$VAR" is split at blanks, anything else
# is taken as written.
unit_command() {
  local exec_start word name value file=$1 binary=$2
  exec_start=$(sed -n 's/^ExecStart=//p' "$file")
  unit_argv=()
  # shellcheck disable=SC2086
  for word in $exec_start; do
    if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      name=${BASH_REMATCH[1]}
      unit_argv+=("${!name-}")
    elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}
      value=${!name-}
      # shellcheck disable=SC2206
      unit_argv+=($value)
    else
      unit_argv+=("$word")
    fi
  done
  unit_argv[0]=$binary
}
