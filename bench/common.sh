# Shell functions the bench scripts share; sourced once $bin names the
# build directory that holds morvex.

# A Morvex home directory: MORVEX.EXE and the port's control file.
make_home() {
  mkdir -p "$1"
  ln -sf "$bin/morvex" "$1/MORVEX.EXE"
  printf '%s\r\n' RBUFF=32767 LCK=0 HEADER_RETRY_COUNTER=3 USE_BBS_START_MODE=OFF \
    CTL_VERSION=MX010193 IRQ_LINE=N BASE_ADDRESS=N DOWNLOAD_PATH=NON MBDSK=1 EXITC=0 \
    >"$1/MORVEX1.CTL"
}
