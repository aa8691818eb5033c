#!/usr/bin/env bash
# A bare virtual display has no window manager, so the window-manager atoms
# (WM_PROTOCOLS, WM_DELETE_WINDOW, _NET_WM_WINDOW_TYPE, ...) do not exist yet. The
# framework only looks these atoms up and would then set window properties with no
# atom, which the X server refuses (and the app dies). Setting a throw-away property
# to each atom creates them; the property is removed again. The display must keep its
# atoms between clients (Xvfb -noreset). Run once per display, before any window opens.
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "prepare-display: DISPLAY is not set" >&2; exit 1; }
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE \
            _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO \
            _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
  xprop -root -f _KAVROL_ATOM 32a -set _KAVROL_ATOM "$atom"
done
xprop -root -remove _KAVROL_ATOM
