# Sourced by the scripts that install packages: apt-get that waits, up to
# 10 minutes, while another package manager (an unattended upgrade, another
# apt) holds its lock, instead of failing at once.
apt_get() {
  local deadline=$((SECONDS + 600)) log
  log=$(mktemp)
  while ! apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$log"; do
    if ! grep -qE 'Could not get lock|Unable to acquire|is held by process' "$log" ||
       [ $SECONDS -ge $deadline ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    echo "apt: another package manager holds the lock; waiting..." >&2
    sleep 5
  done
  rm -f "$log"
}
