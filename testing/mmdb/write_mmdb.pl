#!/usr/bin/perl
# Writes a small country database in the MaxMind DB format.
#   write_mmdb.pl OUTPUT [dist|test]
# "dist" is the brimo.mmdb of the installed layout; "test" adds the records
# the classifier's tests need (no ISO code, a lower-case code, a code outside
# "country"). Every range is a documentation or shared address block, so no
# real address is classified. See README.md for the table.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use Net::Works::Network;

my ($out, $set) = @ARGV;
die "usage: write_mmdb.pl OUTPUT [dist|test]\n" unless $out;
$set ||= 'dist';
die "unknown data set $set\n" unless $set eq 'dist' || $set eq 'test';

my %types = (
    country            => 'map',
    registered_country => 'map',
    iso_code           => 'utf8_string',
    names              => 'map',
    en                 => 'utf8_string',
);

sub country { my ($code, $name) = @_; return { country => { iso_code => $code, names => { en => $name } } } }

my @records = (
    [ '192.0.2.0/24',     country('CN', 'China') ],
    [ '203.0.113.0/25',   country('CN', 'China') ],
    [ '2001:db8:1::/48',  country('CN', 'China') ],
    [ '198.51.100.0/24',  country('US', 'United States') ],
    [ '2001:db8:2::/48',  country('JP', 'Japan') ],
);
if ($set eq 'test') {
    push @records,
        [ '203.0.113.128/26', { country => { names => { en => 'No code' } } } ],
        [ '203.0.113.192/26', country('cn', 'Lower case') ],
        [ '100.64.0.0/24',    { registered_country => { iso_code => 'CN' } } ];
}

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Brimo-Country',
    languages                => ['en'],
    description              => { en => 'BrimoVPN ' . $set . ' country ranges' },
    map_key_type_callback    => sub { $types{ $_[0] } },
    remove_reserved_networks => 0,
);
for my $r (@records) {
    $tree->insert_network(Net::Works::Network->new_from_string(string => $r->[0]), $r->[1]);
}
my $tmp = "$out.tmp.$$";
open my $fh, '>:raw', $tmp or die "cannot write $tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $tmp: $!\n";
rename $tmp, $out or die "cannot rename to $out: $!\n";
