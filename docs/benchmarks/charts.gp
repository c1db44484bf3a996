# Drawn by skylark_bench from rate-*.dat and cpu-*.dat in this folder.
set terminal pngcairo size 900,560 font 'DejaVu Sans,10' noenhanced
set key outside right top
set grid
set xtics (1, 2, 4, 8)
set xlabel 'sender processes'
set logscale x 2
set xrange [0.8:10]
set output 'rate-64.png'
set title 'Delivered datagrams per second, 64-byte datagrams (median, bars: lowest-highest)'
set ylabel 'datagrams/s'
set yrange [0:*]
plot 'rate-64.dat' using 1:2:3:4 with yerrorlines lw 3 lc rgb '#000000' title 'component', \
     'rate-64.dat' using 1:5:6:7 with yerrorlines lw 2 lc rgb '#1f77b4' title 'component, 16 KiB buffer', \
     'rate-64.dat' using 1:8:9:10 with yerrorlines lw 2 lc rgb '#ff7f0e' title 'raw recvfrom', \
     'rate-64.dat' using 1:11:12:13 with yerrorlines lw 2 lc rgb '#2ca02c' title 'raw recvmmsg (32)', \
     'rate-64.dat' using 1:14:15:16 with yerrorlines lw 2 lc rgb '#d62728' title 'raw UDP_GRO (recvmmsg, 64 × 64 KiB)', \
     'rate-64.dat' using 1:17:18:19 with yerrorlines lw 2 lc rgb '#9467bd' title 'raw io_uring multishot', \
     'rate-64.dat' using 1:20:21:22 with yerrorlines lw 2 lc rgb '#8c564b' title 'libuv', \
     'rate-64.dat' using 1:23:24:25 with yerrorlines lw 2 lc rgb '#e377c2' title 'libuv + UV_UDP_RECVMMSG', \
     'rate-64.dat' using 1:26:27:28 with yerrorlines lw 2 lc rgb '#7f7f7f' title 'Asio'
set output 'cpu-64.png'
set title 'Receiver CPU per datagram, 64-byte datagrams (median, bars: lowest-highest)'
set ylabel 'ns per datagram'
set yrange [0:*]
plot 'cpu-64.dat' using 1:2:3:4 with yerrorlines lw 3 lc rgb '#000000' title 'component', \
     'cpu-64.dat' using 1:5:6:7 with yerrorlines lw 2 lc rgb '#1f77b4' title 'component, 16 KiB buffer', \
     'cpu-64.dat' using 1:8:9:10 with yerrorlines lw 2 lc rgb '#ff7f0e' title 'raw recvfrom', \
     'cpu-64.dat' using 1:11:12:13 with yerrorlines lw 2 lc rgb '#2ca02c' title 'raw recvmmsg (32)', \
     'cpu-64.dat' using 1:14:15:16 with yerrorlines lw 2 lc rgb '#d62728' title 'raw UDP_GRO (recvmmsg, 64 × 64 KiB)', \
     'cpu-64.dat' using 1:17:18:19 with yerrorlines lw 2 lc rgb '#9467bd' title 'raw io_uring multishot', \
     'cpu-64.dat' using 1:20:21:22 with yerrorlines lw 2 lc rgb '#8c564b' title 'libuv', \
     'cpu-64.dat' using 1:23:24:25 with yerrorlines lw 2 lc rgb '#e377c2' title 'libuv + UV_UDP_RECVMMSG', \
     'cpu-64.dat' using 1:26:27:28 with yerrorlines lw 2 lc rgb '#7f7f7f' title 'Asio'
set output 'rate-1400.png'
set title 'Delivered datagrams per second, 1400-byte datagrams (median, bars: lowest-highest)'
set ylabel 'datagrams/s'
set yrange [0:*]
plot 'rate-1400.dat' using 1:2:3:4 with yerrorlines lw 3 lc rgb '#000000' title 'component', \
     'rate-1400.dat' using 1:5:6:7 with yerrorlines lw 2 lc rgb '#1f77b4' title 'component, 16 KiB buffer', \
     'rate-1400.dat' using 1:8:9:10 with yerrorlines lw 2 lc rgb '#ff7f0e' title 'raw recvfrom', \
     'rate-1400.dat' using 1:11:12:13 with yerrorlines lw 2 lc rgb '#2ca02c' title 'raw recvmmsg (32)', \
     'rate-1400.dat' using 1:14:15:16 with yerrorlines lw 2 lc rgb '#d62728' title 'raw UDP_GRO (recvmmsg, 64 × 64 KiB)', \
     'rate-1400.dat' using 1:17:18:19 with yerrorlines lw 2 lc rgb '#9467bd' title 'raw io_uring multishot', \
     'rate-1400.dat' using 1:20:21:22 with yerrorlines lw 2 lc rgb '#8c564b' title 'libuv', \
     'rate-1400.dat' using 1:23:24:25 with yerrorlines lw 2 lc rgb '#e377c2' title 'libuv + UV_UDP_RECVMMSG', \
     'rate-1400.dat' using 1:26:27:28 with yerrorlines lw 2 lc rgb '#7f7f7f' title 'Asio'
set output 'cpu-1400.png'
set title 'Receiver CPU per datagram, 1400-byte datagrams (median, bars: lowest-highest)'
set ylabel 'ns per datagram'
set yrange [0:*]
plot 'cpu-1400.dat' using 1:2:3:4 with yerrorlines lw 3 lc rgb '#000000' title 'component', \
     'cpu-1400.dat' using 1:5:6:7 with yerrorlines lw 2 lc rgb '#1f77b4' title 'component, 16 KiB buffer', \
     'cpu-1400.dat' using 1:8:9:10 with yerrorlines lw 2 lc rgb '#ff7f0e' title 'raw recvfrom', \
     'cpu-1400.dat' using 1:11:12:13 with yerrorlines lw 2 lc rgb '#2ca02c' title 'raw recvmmsg (32)', \
     'cpu-1400.dat' using 1:14:15:16 with yerrorlines lw 2 lc rgb '#d62728' title 'raw UDP_GRO (recvmmsg, 64 × 64 KiB)', \
     'cpu-1400.dat' using 1:17:18:19 with yerrorlines lw 2 lc rgb '#9467bd' title 'raw io_uring multishot', \
     'cpu-1400.dat' using 1:20:21:22 with yerrorlines lw 2 lc rgb '#8c564b' title 'libuv', \
     'cpu-1400.dat' using 1:23:24:25 with yerrorlines lw 2 lc rgb '#e377c2' title 'libuv + UV_UDP_RECVMMSG', \
     'cpu-1400.dat' using 1:26:27:28 with yerrorlines lw 2 lc rgb '#7f7f7f' title 'Asio'
