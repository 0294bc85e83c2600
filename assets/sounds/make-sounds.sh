#!/bin/sh
# Makes the program's sounds with sox: 22050 Hz, 16-bit mono PCM wave files.
set -e
cd "$(dirname "$0")"
fmt="-r 22050 -c 1 -b 16"

# Incoming call: a warbling double tone, one second of ring and a short pause.
sox -n $fmt ringin.wav synth 1.0 sine 440 sine 480 channels 1 tremolo 20 90 fade 0.02 1.0 0.05 gain -4 pad 0 0.4
# Outgoing call: the ring-back tone, one second of 425 Hz.
sox -n $fmt ringout.wav synth 1.0 sine 425 fade 0.02 1.0 0.02 gain -8 pad 0 0.2
# Busy: four short beats of 425 Hz.
sox -n $fmt beat.wav synth 0.25 sine 425 fade 0.01 0.25 0.01 gain -8 pad 0 0.25
sox beat.wav beat.wav beat.wav beat.wav Busy.wav
rm -f beat.wav
# A contact comes online: two rising notes.
sox -n $fmt n1.wav synth 0.12 sine 784 fade 0.005 0.12 0.04 gain -8
sox -n $fmt n2.wav synth 0.22 sine 1047 fade 0.005 0.22 0.12 gain -8
sox n1.wav n2.wav online.wav
# The program closes: two falling notes.
sox -n $fmt n1.wav synth 0.14 sine 880 fade 0.005 0.14 0.04 gain -8
sox -n $fmt n2.wav synth 0.30 sine 587 fade 0.005 0.30 0.18 gain -8
sox n1.wav n2.wav ShoutDown.wav
# A chat message: one short bright blip.
sox -n $fmt Chat.wav synth 0.15 sine 1320 sine 1980 channels 1 fade 0.005 0.15 0.10 gain -10
# Connected: a rising three-note arpeggio.
sox -n $fmt n1.wav synth 0.10 sine 523 fade 0.005 0.10 0.03 gain -8
sox -n $fmt n2.wav synth 0.10 sine 659 fade 0.005 0.10 0.03 gain -8
sox -n $fmt n3.wav synth 0.28 sine 784 fade 0.005 0.28 0.16 gain -8
sox n1.wav n2.wav n3.wav Connected.wav
# Disconnected: a falling three-note arpeggio.
sox -n $fmt n1.wav synth 0.10 sine 784 fade 0.005 0.10 0.03 gain -8
sox -n $fmt n2.wav synth 0.10 sine 659 fade 0.005 0.10 0.03 gain -8
sox -n $fmt n3.wav synth 0.28 sine 523 fade 0.005 0.28 0.16 gain -8
sox n1.wav n2.wav n3.wav Disconnect.wav
rm -f n1.wav n2.wav n3.wav
