#!/bin/sh
# Run inside xvfb-run: starts backdrop ($1), waits (bounded) for its window,
# writes the window tree to $2/tree.txt and one screenshot of the screen
# ($3, WxH) as raw RGB to $2/shot.rgb, then ends backdrop.
"$1" > "$2/out.txt" 2>&1 &
bp=$!
i=0
while [ $i -lt 200 ]; do
  xwininfo -root -tree 2>/dev/null | grep -q '"Pilot (' && break
  sleep 0.1; i=$((i+1))
done
sleep 1
xwininfo -root -tree > "$2/tree.txt"
ffmpeg -loglevel error -y -f x11grab -video_size "$3" -i "$DISPLAY" -frames:v 1 -f rawvideo -pix_fmt rgb24 "$2/shot.rgb"
kill $bp
wait $bp
