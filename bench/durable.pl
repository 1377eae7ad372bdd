# perl -0777 durable.pl FILE...: strips the block comments from each FILE
# in the current directory as durably as vardle does, and no more: the
# original kept under its backup name by a second name, that name and the
# stripped text put on the disk, the text renamed over the original, and
# the directory put on the disk again.  It takes no turns, judges no
# owners and checks nothing, so it is a floor for what the syncs cost,
# never a tool.
use strict;
use warnings;
use IO::Handle;
use Fcntl qw(O_WRONLY O_CREAT O_EXCL);

my $temp = 't-e-m-p.$-$';
opendir(my $here, '.') or die "$!\n";
open(my $dir, '<', '.') or die "$!\n";
for my $name (@ARGV) {
	open(my $in, '<', $name) or die "$name: $!\n";
	local $/;
	my $text = <$in>;
	(my $backup = $name) =~ s/^(.[^.]*).*/$1.CMT/s;
	unlink $backup;
	link($name, $backup) or die "$backup: $!\n";
	$in->sync or die "$name: $!\n";
	$dir->sync or die ".: $!\n";
	$text =~ s:/\*.*?\*/::gs;
	sysopen(my $out, $temp, O_WRONLY | O_CREAT | O_EXCL, 0600)
	    or die "$temp: $!\n";
	print $out $text or die "$temp: $!\n";
	$out->flush or die "$temp: $!\n";
	$out->sync or die "$temp: $!\n";
	chmod((stat $in)[2] & 07777, $out) or die "$temp: $!\n";
	close $out or die "$temp: $!\n";
	rename($temp, $name) or die "$name: $!\n";
	$dir->sync or die ".: $!\n";
}
