#!/bin/sh
# makensis making a 64-bit Unicode setup program: CPack passes no option that
# holds a space, and Target must come before the script.
exec makensis "-XTarget amd64-unicode" "$@"
