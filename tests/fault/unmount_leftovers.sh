#!/usr/bin/env bash
# Removes FUSE mounts that a killed fault run left behind (its mount points are
# TMPDIR/node-agent-XXXXXX/mnt); a run that ends normally unmounts its own.
while read -r _ _ _ _ mountpoint _; do
  case $mountpoint in
    */node-agent-*/mnt) fusermount3 -u -z "$mountpoint" 2>/dev/null || true ;;
  esac
done </proc/self/mountinfo
exit 0
