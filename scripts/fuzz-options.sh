# Sourced by fuzz-smoke and fuzz-campaign: the options one target runs with.
#   fuzz_options NAME   sets fuzz_args (its dictionary and its NAME.flags) and fuzz_asan
# Leaks are looked for after every input that allocated more than it freed (libFuzzer's own
# check), so the check of the whole heap at exit would only repeat it, slowly. A target whose
# flags turn the per-input check off (-detect_leaks=0: its server frees a connection on its own
# thread after the input has returned, so every input looked like a leak and was scanned again)
# has its heap checked once at exit instead.
fuzz_options() {
  local name=$1 extra=()
  fuzz_args=()
  [ -f "$here/fuzz/$name.dict" ] && fuzz_args+=(-dict="$here/fuzz/$name.dict")
  [ -f "$here/fuzz/$name.flags" ] && read -r -a extra < "$here/fuzz/$name.flags"
  fuzz_args+=("${extra[@]}")
  fuzz_asan=${ASAN_OPTIONS:-}
  case " ${extra[*]} " in
    *" -detect_leaks=0 "*) ;;
    *) fuzz_asan=${fuzz_asan:+$fuzz_asan:}leak_check_at_exit=0 ;;
  esac
}
