#!/bin/sh
# Run inside xvfb-run: starts backdrop ($1), waits (bounded) for its window,
# writes the window tree to $2/tree.txt and a screenshot of the screen ($3,
# WxH) as raw RGB to $2/shot.rgb once the picture is painted (its red block
# shows in one of the two corners; bounded: the last shot stays), then ends
# backdrop. The bounds are far above what a busy machine needs.
"$1" > "$2/out.txt" 2>&1 &
bp=$!
w=${3%x*}
h=${3#*x}
# True when the shot's pixel at ($1, $2) is red.
red_at() {
  od -An -tu1 -v -j $(( ($2 * w + $1) * 3 )) -N 3 "$shot" | awk '{ exit !($1 > 200 && $2 < 60 && $3 < 60) }'
}
shot="$2/shot.rgb"
i=0
while [ $i -lt 1200 ]; do
  xwininfo -root -tree 2>/dev/null | grep -q '"Pilot (' && break
  sleep 0.1; i=$((i+1))
done
i=0
while [ $i -lt 60 ]; do
  ffmpeg -loglevel error -y -f x11grab -video_size "$3" -i "$DISPLAY" -frames:v 1 -f rawvideo -pix_fmt rgb24 "$shot"
  { red_at $((w * 3 / 100)) $((h * 3 / 100)) || red_at $((w * 97 / 100)) $((h * 97 / 100)); } && break
  sleep 1; i=$((i+1))
done
xwininfo -root -tree > "$2/tree.txt"
kill $bp
wait $bp
